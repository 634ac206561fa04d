/*
 * Uploading threads and one worker share a queue, a done flag and a single condition variable, all
 * under one mutex. The worker empties the queue in one go and does its disk work unlocked, so
 * pushes go on meanwhile.
 */
#include "client/update/committer.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvo {

// m_thread is declared last, so the queue, mutex and flag exist before run() touches them.
Committer::Committer(std::function<void(Received&)> put)
    : m_put(std::move(put)), m_thread([this] { run(); }) {}

Committer::~Committer() {
  finish();
}

void Committer::push(Received received) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_waiting.size() < kMaxWaiting; });
  m_waiting.push_back(std::move(received));
  m_changed.notify_all();
}

void Committer::finish() {
  {
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

void Committer::syncTogether(std::vector<Received>& batch) {
  if (batch.size() < 2) return;
  constexpr std::size_t kMostThreads = 8;
  const std::size_t threads = std::min(batch.size(), kMostThreads);
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> flushing;
  for (std::size_t t = 0; t < threads; ++t) {
    flushing.emplace_back([&] {
      // next++ gives each index to one thread; leaving the function joins them all before the
      // batch is put.
      for (std::size_t i; (i = next++) < batch.size();) batch[i].writer.syncData();
    });
  }
}

void Committer::run() {
  for (;;) {
    std::vector<Received> batch;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return !m_waiting.empty() || m_done; });
      // Being done does not end the loop while files wait.
      if (m_waiting.empty()) return;
      for (auto& r : m_waiting) batch.push_back(std::move(r));
      m_waiting.clear();
      m_changed.notify_all();
    }
    for (auto& r : batch) r.writer.startFlush();
    syncTogether(batch);
    for (auto& r : batch) m_put(r);
  }
}

}  // namespace orvo
