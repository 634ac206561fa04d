#include "base/rate_pace.h"

#include <algorithm>

namespace orvo {

RatePace::Clock::duration RatePace::book(std::int64_t bytes, Clock::time_point now) {
  if (m_rate <= 0 || bytes <= 0) return Clock::duration::zero();
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(m_rate)));
  std::lock_guard lock(m_mutex);
  // Time that nobody used is not saved up beyond the burst.
  m_paid_until = std::max(m_paid_until, now - m_burst) + cost;
  return std::max(Clock::duration::zero(), m_paid_until - now - m_burst);
}

}  // namespace orvo
