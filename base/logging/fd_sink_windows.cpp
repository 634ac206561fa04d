#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/logging/fd_sink.h"
#include "base/logging/log.h"
#include "base/platform/text_windows.h"

namespace orvo::log {
namespace detail {

FdSink::~FdSink() {
  if (m_owned) ::_close(m_fd);
}

void FdSink::log(const spdlog::details::log_msg& msg) {
  std::string line(msg.payload.data(), msg.payload.size());
  line += '\n';
  // One _write of the whole line; the file was opened in append mode so it lands at the end.
  ::_write(m_fd, line.data(), static_cast<unsigned>(line.size()));
}

void FdSink::flush() {
  if (m_owned) ::_commit(m_fd);
}

// Windows promises nothing of a pipe's writes: events to one go one by one.
std::size_t FdSink::wholeWrite() const {
  return m_owned ? SIZE_MAX : 0;
}

}  // namespace detail

std::shared_ptr<spdlog::sinks::sink> makeFdSink(int fd) {
  return std::make_shared<detail::FdSink>(fd, false);
}

Result<std::shared_ptr<spdlog::sinks::sink>> openFileSink(const std::string& path) {
  // _O_NOINHERIT: the game and the update helper must not inherit the log file.
  int fd = ::_wopen(platform::toWide(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno), ErrorKind::Io);
  return std::make_shared<detail::FdSink>(fd, true);
}

}  // namespace orvo::log
