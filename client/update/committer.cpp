/*
 * Queues received files for one worker thread, which takes all waiting files as a batch, starts
 * every flush and then puts the files in place. The lock is free during that disk work, so push
 * can go on.
 */
#include "client/update/committer.h"

namespace orvo {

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

void Committer::run() {
  for (;;) {
    std::vector<Received> batch;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return !m_waiting.empty() || m_done; });
      // Files still waiting when m_done is set are put first; the thread ends on an empty queue.
      if (m_waiting.empty()) return;
      for (auto& r : m_waiting) batch.push_back(std::move(r));
      m_waiting.clear();
      m_changed.notify_all();
    }
    for (auto& r : batch) r.writer.startFlush();
    for (auto& r : batch) m_put(r);
  }
}

}  // namespace orvo
