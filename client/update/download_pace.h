#pragma once

// The player's download speed limit, shared by every transfer of an update: each chunk that
// arrives books its share of time, and a transfer that is ahead of the limit waits, which holds
// its connection back (the service then sends more slowly). Short bursts up to half a second's
// worth pass without a wait.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvo {

class DownloadPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytes_per_second` 0: no limit.
  explicit DownloadPace(std::int64_t bytes_per_second) : m_rate(bytes_per_second) {}

  // Books `bytes` that arrived at `now`; returns how long the transfer must wait before it
  // takes more.
  [[nodiscard]] Clock::duration book(std::int64_t bytes, Clock::time_point now);

  [[nodiscard]] bool limited() const { return m_rate > 0; }

 private:
  std::int64_t m_rate;
  std::mutex m_mutex;
  Clock::time_point m_paid_until{};  // when the bytes booked so far are paid for at the rate
};

}  // namespace orvo
