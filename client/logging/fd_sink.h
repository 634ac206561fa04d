#pragma once

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace orvo::log::detail {

// Writes each formatted line with as few write calls as the kernel allows (one in practice), so
// events from several threads, or from several processes sharing a file, never interleave.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
  ~FdSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  int m_fd;
  bool m_owned;
};

}  // namespace orvo::log::detail
