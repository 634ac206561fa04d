#pragma once

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/path_text.h"
#include "tests/support/temp_dir.h"

namespace orvo::test {

#ifdef O_BINARY
inline constexpr int kBinary = O_BINARY;  // the bytes as written, no CR added
#else
inline constexpr int kBinary = 0;
#endif

// Redirects a file descriptor (1 or 2) to a file until finish() or destruction.
class FdCapture {
 public:
  explicit FdCapture(int fd) : m_fd(fd) {
    std::fflush(nullptr);
    m_saved = ::dup(fd);
    int file = ::open(pathText(m_dir / "captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC | kBinary, 0644);
    ::dup2(file, fd);
    ::close(file);
  }
  ~FdCapture() { finish(); }

  std::string finish() {
    if (m_saved >= 0) {
      std::fflush(nullptr);
      ::dup2(m_saved, m_fd);
      ::close(m_saved);
      m_saved = -1;
      m_text = readText(m_dir / "captured");
    }
    return m_text;
  }

 private:
  TempDir m_dir;
  int m_fd;
  int m_saved = -1;
  std::string m_text;
};

}  // namespace orvo::test
