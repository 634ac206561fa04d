#pragma once

// What the launcher learns at start that the player should read on the pages (a newer launcher
// that only the package manager can install): the start-up check writes it, the pages' first
// question for start warnings waits for that check (for a while at most), so it is never missed
// for being asked too early.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

class StartNotices {
 public:
  void add(std::string text) {
    std::lock_guard lock(m_mutex);
    m_notices.push_back(std::move(text));
  }
  // The start-up check has ended, with or without notices.
  void settled() {
    {
      std::lock_guard lock(m_mutex);
      m_settled = true;
    }
    m_changed.notify_all();
  }
  // The notices, once the check has ended or `wait` has passed.
  std::vector<std::string> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [this] { return m_settled; });
    return m_notices;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_settled = false;
  std::vector<std::string> m_notices;
};

}  // namespace orvo
