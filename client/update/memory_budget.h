#pragma once

// Bytes that work running side by side may hold at once: each piece of work reserves what it may
// need before it starts and waits while the others hold too much. A piece larger than the whole
// budget still runs, alone.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvo {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : m_limit(bytes) {}

  // Held while it lives; thread-safe.
  class Reservation {
   public:
    Reservation(MemoryBudget& budget, std::uint64_t bytes) : m_budget(budget), m_bytes(bytes) {
      std::unique_lock lock(m_budget.m_mutex);
      ++m_budget.m_waiting;
      m_budget.m_freed.wait(lock, [&] {
        return m_budget.m_used == 0 || m_budget.m_used + m_bytes <= m_budget.m_limit;
      });
      --m_budget.m_waiting;
      m_budget.m_used += m_bytes;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      {
        std::lock_guard lock(m_budget.m_mutex);
        m_budget.m_used -= m_bytes;
      }
      m_budget.m_freed.notify_all();
    }

   private:
    MemoryBudget& m_budget;
    std::uint64_t m_bytes;
  };

  [[nodiscard]] std::uint64_t used() {
    std::lock_guard lock(m_mutex);
    return m_used;
  }
  // Reservations being made or waiting for their turn now.
  [[nodiscard]] std::size_t waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_freed;
  std::uint64_t m_limit;
  std::uint64_t m_used = 0;
  std::size_t m_waiting = 0;
};

}  // namespace orvo
