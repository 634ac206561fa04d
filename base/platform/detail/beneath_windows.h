#pragma once

// Reaching files below a folder without any link or junction leading out of it, shared by what
// writes the installed files and what reads them. Windows sources only.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace orvo::platform::detail {

// An open handle, closed with the object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h) {}
  Handle(Handle&& other) noexcept : m_h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (valid()) ::CloseHandle(m_h);
      m_h = other.release();
    }
    return *this;
  }
  ~Handle() {
    if (valid()) ::CloseHandle(m_h);
  }
  [[nodiscard]] bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return m_h; }
  HANDLE release() { return std::exchange(m_h, INVALID_HANDLE_VALUE); }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};

// A folder reached beneath a root, held open so that it cannot be renamed meanwhile.
struct Folder {
  Handle handle;
  std::wstring path;  // resolved; empty when the walk ended at a missing folder
};

// The refusal of a path whose way leads out of `root` through a link or junction.
[[nodiscard]] Error leavesFolder(std::string_view verb, const std::filesystem::path& root,
                                 const std::filesystem::path& relative);

// The folder that holds `relative`, resolved beneath `root`: each folder on the way is opened by
// its name inside the resolved folder above it and must resolve to a place below the root. With
// `make`, missing folders are made; without, a missing one ends the walk (no handle, no path).
[[nodiscard]] Result<Folder> openFolder(const std::filesystem::path& root,
                                        const std::filesystem::path& relative, bool make,
                                        std::string_view verb = "write");

}  // namespace orvo::platform::detail
