#pragma once

// Reading a file that lies in a folder of the player's (an installed game file, a chunk source):
// only a regular file with this one name, reached beneath the folder without any link leading
// out of it, and opened so that the open cannot block. A link planted there, a FIFO, a device or
// a hard link to a file elsewhere is never read: its content could be the player's private data,
// and a hostile service could learn it from what the update then asks for.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/platform/files.h"

namespace orvo::platform {

class InstalledFile {
 public:
  // Opens `root`/`relative` for reading. Fails with ErrorKind::NotFound when nothing is there,
  // ErrorKind::Invalid when what is there is a link, a FIFO, a device or a file with other names,
  // or lies past a link that leaves `root`; ErrorKind::Io otherwise (a folder included).
  [[nodiscard]] static Result<InstalledFile> open(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);
  InstalledFile(InstalledFile&& other) noexcept
      : m_path(std::move(other.m_path)), m_handle(std::exchange(other.m_handle, -1)) {}
  InstalledFile& operator=(InstalledFile&&) = delete;
  ~InstalledFile();

  // The facts of the open file itself, whatever has been renamed since it was opened.
  [[nodiscard]] Result<FileFacts> facts() const;
  // Up to `size` bytes from `offset` into `data`; fewer only where the file ends.
  [[nodiscard]] Result<std::size_t> readAt(std::uint64_t offset, char* data,
                                           std::size_t size) const;
  // Hands the whole content to `sink` in order, in large blocks.
  [[nodiscard]] Result<void> readAll(const std::function<void(std::string_view)>& sink) const;
  // The SHA-256 of the whole content, in lower-case hex.
  [[nodiscard]] Result<std::string> sha256() const;

 private:
  InstalledFile(std::filesystem::path path, std::intptr_t handle)
      : m_path(std::move(path)), m_handle(handle) {}
  std::filesystem::path m_path;  // for messages
  std::intptr_t m_handle = -1;
};

}  // namespace orvo::platform
