/*
 * Sends log lines straight to a file descriptor, for standard streams and log files alike. Both
 * makers set a pattern of the bare message, so the layout has to be done before an event arrives
 * here. The owned flag decides whether the sink syncs and closes its descriptor.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "client/logging/fd_sink.h"
#include "client/logging/log.h"

namespace orvo::log {
namespace detail {

FdSink::~FdSink() {
  if (m_owned) ::close(m_fd);
}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const char* p = buf.data();
  std::size_t left = buf.size();
  // write may take only part of the line; the loop continues with the rest.
  while (left > 0) {
    ssize_t n = ::write(m_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a logger never fails its caller
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FdSink::flush_() {
  if (m_owned) ::fsync(m_fd);
}

}  // namespace detail

std::shared_ptr<spdlog::sinks::sink> makeFdSink(int fd) {
  auto sink = std::make_shared<detail::FdSink>(fd, false);
  sink->set_pattern("%v");
  return sink;
}

Result<std::shared_ptr<spdlog::sinks::sink>> openFileSink(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps started programs
  // from inheriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno), ErrorKind::Io);
  auto sink = std::make_shared<detail::FdSink>(fd, true);
  sink->set_pattern("%v");
  return sink;
}

}  // namespace orvo::log
