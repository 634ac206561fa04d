#pragma once

// The metrics address (serve --metrics-listen): /metrics in Prometheus' text format, /healthz and
// /readyz, without a key, on an address of its own that an operator keeps to loopback or an
// internal network. It runs on a thread of its own, so a scrape that reads the stores never holds
// up a player's answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvo::service {

class MetricsListener {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
  };
  // `answer` makes the answer for a GET of the path it is given ("/metrics", ...).
  using Answerer = std::function<Answer(const std::string& path)>;

  [[nodiscard]] static Result<std::unique_ptr<MetricsListener>> start(const std::string& host,
                                                                      std::uint16_t port,
                                                                      Answerer answer);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_port; }

 private:
  struct State;
  explicit MetricsListener(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
  std::uint16_t m_port = 0;
};

}  // namespace orvo::service
