/*
 * Keeps an update's running totals under one mutex and turns them into the page's JSON. Fetched,
 * kept and reused bytes all move the progress, but only fetched ones enter the samples behind the
 * rate, so a resumed file does not look like a burst of speed. Callers ask due() first and then
 * call status(), which restarts the interval.
 */
#include "client/update/update_meter.h"

#include <algorithm>
#include <cmath>

namespace orvo {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kStatusEvery = std::chrono::milliseconds(200);

}  // namespace

UpdateMeter::UpdateMeter(std::int64_t bytes_total, std::size_t files_total, Clock::time_point start)
    : m_bytes_total(bytes_total), m_files_total(files_total) {
  // Gives rate() a first sample to read before any bytes arrive; the trimming in fetched() leaves
  // at least two, so the deque is never empty.
  m_samples.emplace_back(start, 0);
}

void UpdateMeter::fetched(std::int64_t bytes, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_bytes_done += bytes;
  m_fetched += bytes;
  // The front sample goes once the one after it is 5 s old. With samples at 0, 2, 6 and 7 s and
  // now at 7, the one at 0 goes and the one at 2 becomes the start of the window.
  m_samples.emplace_back(now, m_fetched);
  while (m_samples.size() > 2 && now - m_samples[1].first >= kRateWindow) m_samples.pop_front();
}

void UpdateMeter::onWire(std::int64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_wire += bytes;
}

void UpdateMeter::kept(std::int64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_bytes_done += bytes;
}

void UpdateMeter::reused(std::int64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_bytes_done += bytes;
  m_reused += bytes;
}

void UpdateMeter::fileDone() {
  std::lock_guard lock(m_mutex);
  ++m_files_done;
}

void UpdateMeter::plan(std::int64_t to_fetch, std::int64_t to_write, std::int64_t free) {
  std::lock_guard lock(m_mutex);
  m_to_fetch = to_fetch;
  m_to_write = to_write;
  m_free = free;
}

void UpdateMeter::waitingFor(std::string path) {
  std::lock_guard lock(m_mutex);
  m_waiting_for = std::move(path);
}

bool UpdateMeter::due(Clock::time_point now) const {
  std::lock_guard lock(m_mutex);
  return now - m_last_sent >= kStatusEvery;
}

// Takes no lock: status() calls it with m_mutex held, and locking that mutex again would be
// undefined.
double UpdateMeter::rate(Clock::time_point now) const {
  // The oldest sample is the count when the window began (nothing arrived between it and the
  // next one), or the start of the update when that is more recent.
  const auto& [since, at_start] = m_samples.front();
  // Capped at the window: 10 MB arriving after 20 silent seconds count as 2 MB/s, not 0.5.
  const double seconds = std::min(std::chrono::duration<double>(now - since).count(),
                                  std::chrono::duration<double>(kRateWindow).count());
  // Too short a span gives wild figures; the 0 leaves secondsLeft null unless nothing is left.
  if (seconds < 0.5) return 0;
  return std::max(0.0, static_cast<double>(m_fetched - at_start) / seconds);
}

nlohmann::json UpdateMeter::status(Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_last_sent = now;
  const double per_second = rate(now);
  const std::int64_t left = std::max<std::int64_t>(0, m_bytes_total - m_bytes_done);
  nlohmann::json seconds_left = nullptr;
  if (left == 0) {
    seconds_left = 0;
  } else if (per_second > 0) {
    // Rounded up, so 1000 bytes at 300 a second give 4, and 0 is kept for when no bytes are left.
    seconds_left = static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / per_second));
  }
  // Clamped because negative corrections or surplus bytes can push the count outside 0 to the
  // total.
  return {{"bytesDone", std::clamp<std::int64_t>(m_bytes_done, 0, m_bytes_total)},
          {"bytesTotal", m_bytes_total},
          {"filesDone", m_files_done},
          {"filesTotal", m_files_total},
          {"bytesPerSecond", static_cast<std::int64_t>(per_second)},
          {"secondsLeft", seconds_left},
          {"bytesToFetch", m_to_fetch},
          {"bytesToWrite", m_to_write},
          {"bytesFree", m_free < 0 ? nlohmann::json(nullptr) : nlohmann::json(m_free)},
          {"waitingFor", m_waiting_for.empty() ? nlohmann::json(nullptr) : nlohmann::json(m_waiting_for)},
          {"bytesFetched", m_fetched},
          {"bytesReused", m_reused},
          {"bytesOnWire", m_wire}};
}

}  // namespace orvo
