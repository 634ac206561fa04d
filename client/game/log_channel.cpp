/*
 * Passes the game's output from the stream readers to one consumer and keeps the newest part in
 * memory. In OutputQueue, send fills a single slot and receive empties it, while two counters let
 * flush tell text that was stored from text merely picked up. GameLog appends that text and cuts
 * off the oldest lines. Each class guards its state with its own mutex.
 */
#include "client/game/log_channel.h"

#include <algorithm>

namespace orvo {

bool OutputQueue::send(std::string lines) {
  if (lines.empty()) return true;
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return m_closed || !m_slot; });
  if (m_closed) return false;
  m_slot = std::move(lines);
  ++m_sent;
  m_changed.notify_all();
  return true;
}

bool OutputQueue::flush() {
  std::unique_lock lock(m_mutex);
  // Covers the hand-overs of all senders: with 5 sent and 4 taken in, it waits for the fifth,
  // whoever sent it.
  const std::uint64_t ticket = m_sent;
  m_changed.wait(lock, [&] { return m_closed || m_taken >= ticket; });
  return m_taken >= ticket;
}

bool OutputQueue::receive(const std::function<void(std::string_view)>& take) {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return m_closed || m_slot; });
  // Tests the slot, not m_closed, so text still waiting at the close is delivered first.
  if (!m_slot) return false;
  std::string lines = std::move(*m_slot);
  m_slot.reset();
  // Taken in outside the lock: a reader hands over its next lines meanwhile.
  m_changed.notify_all();
  lock.unlock();
  take(lines);
  lock.lock();
  ++m_taken;
  m_changed.notify_all();
  return true;
}

void OutputQueue::close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_changed.notify_all();
}

void GameLog::clear() {
  std::lock_guard lock(m_mutex);
  m_text.clear();
  // Must be reset with the text: trimTo would otherwise skip a marker that is gone.
  m_dropped = false;
}

void GameLog::trimTo(std::size_t size, std::string& text, bool& dropped) const {
  if (text.size() <= size) return;
  // In place: a trim of the live log must not need a second copy of it.
  const std::size_t body_start = dropped ? kDroppedMarker.size() : 0;
  const std::string_view body = std::string_view(text).substr(body_start);
  // Needs a size of at least the marker's 30 bytes, or the subtraction wraps. For size 100 and a
  // body of 200, budget is 70 and start 130, moved on to the next line start if it falls inside a
  // line.
  const std::size_t budget = size - kDroppedMarker.size();
  std::size_t start = body.size() > budget ? body.size() - budget : 0;
  if (start > 0 && body[start - 1] != '\n') {
    const std::size_t nl = body.find('\n', start);
    start = nl == std::string_view::npos ? body.size() : nl + 1;
  }
  if (dropped) {
    text.erase(body_start, start);
  } else {
    text.replace(0, start, kDroppedMarker);
  }
  dropped = true;
}

void GameLog::append(std::string_view lines) {
  std::lock_guard lock(m_mutex);
  const std::size_t needed = m_text.size() + lines.size();
  if (needed > m_text.capacity()) {
    // Grow as usual, but not past what the trim below keeps: doubling at 16 MiB would take 32.
    const std::size_t ceiling = std::max(needed, m_limit + m_limit / 4 + lines.size());
    m_text.reserve(std::min(std::max(needed, m_text.capacity() * 2), ceiling));
  }
  m_text.append(lines);
  if (m_text.size() > m_limit + m_limit / 4) trimTo(m_limit, m_text, m_dropped);
}

std::size_t GameLog::held() const {
  std::lock_guard lock(m_mutex);
  return m_text.size();
}

std::string GameLog::copy() const {
  std::lock_guard lock(m_mutex);
  std::string text = m_text;
  bool dropped = m_dropped;
  trimTo(m_limit, text, dropped);
  return text;
}

}  // namespace orvo
