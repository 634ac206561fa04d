#pragma once

// A lock on a file in a folder that several programs share (the admin tool's commands, every
// serving instance): shared for those that may run side by side, exclusive for one alone.

#include <filesystem>

#include "base/result.h"

namespace orvo::service {

class FolderLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits until the lock on `file` (made when missing) is held.
  [[nodiscard]] static Result<FolderLock> take(const std::filesystem::path& file, Mode mode);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : m_fd(fd) {}
  int m_fd;
};

}  // namespace orvo::service
