#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "base/logging/log.h"

namespace orvo::test {

// Memory that outlives the capture: a task the code under test left running may still log while
// or after the capture ends, through the destination it had already taken.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return m_text;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_text.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string m_text;
};

// Sends every event to memory as JSON lines for the life of the object, at every level.
class LogCapture {
 public:
  LogCapture() {
    m_sink = std::make_shared<MemorySink>();
    log::setDestination(m_sink, log::Format::Json);
    m_previous_level = log::minLevel();
    log::setMinLevel(static_cast<std::int8_t>(log::Level::Trace));
  }
  ~LogCapture() {
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    log::setMinLevel(m_previous_level);
  }

  std::string text() { return m_sink->text(); }

  // Every event, parsed; a line that is not JSON fails the test that reads it.
  std::vector<nlohmann::ordered_json> events() {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

  // The events with this message, in order.
  std::vector<nlohmann::ordered_json> withMessage(const std::string& message) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : events()) {
      if (e.value("message", "") == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<MemorySink> m_sink;
  std::int8_t m_previous_level;
};

}  // namespace orvo::test
