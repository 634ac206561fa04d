/*
 * Waits in the constructor for an exclusive flock on one shared file, and gives it up by closing
 * the descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/large_files.h"

namespace orvo::test {

// O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and the lock with
// it.
LargeFilesTurn::LargeFilesTurn()
    : m_fd(::open(ORVO_LARGE_FILES_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (m_fd < 0) {
    ADD_FAILURE() << "cannot open " << ORVO_LARGE_FILES_LOCK << ": errno " << errno;
    return;
  }
  while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

LargeFilesTurn::~LargeFilesTurn() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace orvo::test
