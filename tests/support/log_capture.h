#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "client/logging/log.h"

namespace orvo::test {

// Sends every event to memory as JSON lines for the life of the object, at every level.
class LogCapture {
 public:
  LogCapture() {
    m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
    log::setDestination(m_sink, log::Format::Json);
    m_previous_level = log::minLevel();
    log::setMinLevel(static_cast<std::int8_t>(log::Level::Trace));
  }
  ~LogCapture() {
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    log::setMinLevel(m_previous_level);
  }

  std::string text() {
    m_sink->flush();
    return m_out.str();
  }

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
  std::ostringstream m_out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
  std::int8_t m_previous_level;
};

}  // namespace orvo::test
