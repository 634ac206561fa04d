/*
 * Holds an flock on a file for as long as a FolderLock lives: take opens the file and waits for
 * the lock, and the destructor closes the descriptor, which releases it.
 */
#include "service/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "base/path_text.h"

namespace orvo::service {

Result<FolderLock> FolderLock::take(const std::filesystem::path& file, Mode mode) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open the lock " + pathText(file), ErrorKind::Io);
  int r;
  do {
    r = ::flock(fd, mode == Mode::Shared ? LOCK_SH : LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return fail("cannot lock " + pathText(file), ErrorKind::Io);
  }
  return FolderLock(fd);
}

// Leaves -1 behind, so the moved-from object closes nothing and the lock stays held.
FolderLock::FolderLock(FolderLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FolderLock::~FolderLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace orvo::service
