#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/logging/fd_sink.h"
#include "client/logging/log.h"
#include "client/platform/text_windows.h"

namespace orvo::log {
namespace detail {

FdSink::~FdSink() {
  if (m_owned) ::_close(m_fd);
}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // One _write of the whole line; the file was opened in append mode so it lands at the end.
  ::_write(m_fd, buf.data(), static_cast<unsigned>(buf.size()));
}

void FdSink::flush_() {
  if (m_owned) ::_commit(m_fd);
}

}  // namespace detail

std::shared_ptr<spdlog::sinks::sink> makeFdSink(int fd) {
  auto sink = std::make_shared<detail::FdSink>(fd, false);
  sink->set_pattern("%v");
  return sink;
}

Result<std::shared_ptr<spdlog::sinks::sink>> openFileSink(const std::string& path) {
  // _O_NOINHERIT: the game and the update helper must not inherit the log file.
  int fd = ::_wopen(platform::toWide(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno), ErrorKind::Io);
  auto sink = std::make_shared<detail::FdSink>(fd, true);
  sink->set_pattern("%v");
  return sink;
}

}  // namespace orvo::log
