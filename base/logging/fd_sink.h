#pragma once

#include <spdlog/sinks/sink.h>

namespace orvo::log::detail {

// Writes each event, which arrives as its whole line, and its line end in one write call at the
// file's end, so events from several threads, or from several processes sharing a file, never
// interleave. It takes no lock: one append is all there is to do.
class FdSink final : public spdlog::sinks::sink {
 public:
  FdSink(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
  ~FdSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // A file the sink opened itself (a log file), not a stream it was handed (standard error): only
  // there does one large write stay whole beside other writers.
  [[nodiscard]] bool ownsFile() const { return m_owned; }
  // The most bytes one write keeps whole beside other writers: any number in a log file; in a
  // stream, what the system promises for a pipe (0 where it promises nothing).
  [[nodiscard]] std::size_t wholeWrite() const;
  // The line is the message itself.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int m_fd;
  bool m_owned;
};

}  // namespace orvo::log::detail
