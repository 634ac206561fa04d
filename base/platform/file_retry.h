#pragma once

// A virus scanner or indexer that opens a freshly written file, a game or an Explorer window that
// holds one: on Windows such a file cannot be replaced or removed for a moment. The operation is
// tried again after waits that grow, each drawn at random so that several waiting threads do not
// retry in step, until about half a minute has passed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace orvo::platform {

class FileRetry {
 public:
  struct Policy {
    std::chrono::milliseconds first{50};
    std::chrono::milliseconds longest{2000};
    std::chrono::milliseconds total{30000};
  };

  explicit FileRetry(Policy policy, std::uint64_t seed = std::random_device{}())
      : m_policy(policy), m_random(seed), m_last(policy.first) {}
  FileRetry() : FileRetry(Policy{}) {}

  // The wait before the next attempt: between the first wait and three times the last one, never
  // longer than `longest`, and together never longer than `total`. None once that time is spent.
  // The time is the clock's as much as the waits': on a busy machine the attempts themselves take
  // long, and the player was promised about half a minute, not half a minute of sleeping.
  [[nodiscard]] std::optional<std::chrono::milliseconds> next() {
    const auto left = m_policy.total - waited();
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    std::uniform_int_distribution<std::int64_t> pick(m_policy.first.count(),
                                                     std::max(m_policy.first.count(), m_last.count() * 3));
    auto wait = std::min({std::chrono::milliseconds(pick(m_random)), m_policy.longest, left});
    m_last = wait;
    m_waited += wait;
    return wait;
  }
  [[nodiscard]] std::chrono::milliseconds waited() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
    return std::max(m_waited, elapsed);
  }

 private:
  Policy m_policy;
  std::mt19937_64 m_random;
  std::chrono::milliseconds m_last;
  std::chrono::milliseconds m_waited{0};
  std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

}  // namespace orvo::platform
