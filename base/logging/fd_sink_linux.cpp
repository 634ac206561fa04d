#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging/fd_sink.h"
#include "base/logging/log.h"

namespace orvo::log {
namespace detail {

FdSink::~FdSink() {
  if (m_owned) ::close(m_fd);
}

void FdSink::log(const spdlog::details::log_msg& msg) {
  iovec parts[2] = {{const_cast<char*>(msg.payload.data()), msg.payload.size()}, {const_cast<char*>("\n"), 1}};
  for (;;) {
    const ssize_t n = ::writev(m_fd, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // a logger never fails its caller
    // The kernel took all of it (what a file or a pipe does with a line); otherwise the rest
    // follows in further writes.
    std::size_t done = static_cast<std::size_t>(n);
    for (auto& p : parts) {
      const std::size_t d = std::min(done, p.iov_len);
      p.iov_base = static_cast<char*>(p.iov_base) + d;
      p.iov_len -= d;
      done -= d;
    }
    if (parts[1].iov_len == 0) return;
  }
}

void FdSink::flush() {
  if (m_owned) ::fsync(m_fd);
}

std::size_t FdSink::wholeWrite() const {
  return m_owned ? SIZE_MAX : PIPE_BUF;
}

}  // namespace detail

std::shared_ptr<spdlog::sinks::sink> makeFdSink(int fd) {
  return std::make_shared<detail::FdSink>(fd, false);
}

Result<std::shared_ptr<spdlog::sinks::sink>> openFileSink(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno), ErrorKind::Io);
  return std::make_shared<detail::FdSink>(fd, true);
}

}  // namespace orvo::log
