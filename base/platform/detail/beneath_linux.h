#pragma once

// Reaching files below a folder without any link leading out of it, shared by what writes the
// installed files and what reads them.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/result.h"

namespace orvo::platform::detail {

// An open descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  [[nodiscard]] int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// The refusal of a path whose way leads out of `root` through a link.
[[nodiscard]] Error leavesFolder(std::string_view verb, const std::filesystem::path& root,
                                 const std::filesystem::path& relative);

// The folder that holds `relative`, resolved beneath `root`: a link on the way is followed only
// while it stays inside (refused with leavesFolder otherwise). With `make`, missing folders are
// made (0755); without, a missing one ends the walk with no folder (Fd of -1).
[[nodiscard]] Result<Fd> openFolder(const std::filesystem::path& root,
                                    const std::filesystem::path& relative, bool make,
                                    std::string_view verb = "write");

}  // namespace orvo::platform::detail
