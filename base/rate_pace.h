#pragma once

// A rate that several senders or receivers share: each piece that passes books its share of time,
// and one that is ahead of the rate waits. The launcher holds its download speed limit with it
// (a transfer that waits holds its connection back, and the service then sends more slowly); the
// service holds its answers to the rate of a link it stands in for. Bursts up to `burst` worth
// pass without a wait.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvo {

class RatePace {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` 0: no limit.
  explicit RatePace(std::int64_t bytes_per_second, Clock::duration burst = std::chrono::milliseconds(500))
      : m_rate(bytes_per_second), m_burst(burst) {}

  // Books `bytes` that passed at `now`; returns how long to wait before more may pass.
  [[nodiscard]] Clock::duration book(std::int64_t bytes, Clock::time_point now);

  [[nodiscard]] bool limited() const { return m_rate > 0; }

 private:
  std::int64_t m_rate;
  Clock::duration m_burst;
  std::mutex m_mutex;
  Clock::time_point m_paid_until{};  // when the bytes booked so far are paid for at the rate
};

}  // namespace orvo
