#pragma once

// The figures of a running game update, as the updates page shows them: bytes and files done and
// to do, the current rate and the time left. Thread-safe: the files of an update arrive side by
// side.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvo {

class UpdateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  UpdateMeter(std::int64_t bytes_total, std::size_t files_total, Clock::time_point start);

  // Bytes received from the service (negative when a file had to start again).
  void fetched(std::int64_t bytes, Clock::time_point now);
  // Bytes that crossed the network for them (fewer than fetched when they came compressed).
  void onWire(std::int64_t bytes);
  // Bytes that were already there (a resumed download): done, but not part of the rate.
  void kept(std::int64_t bytes);
  // Bytes of a new file taken from files already installed instead of fetched.
  void reused(std::int64_t bytes);
  void fileDone();
  // What the update was found to need before it began: bytes to download, the most room it takes
  // on the drive at once, and the drive's free bytes (negative: unknown).
  void plan(std::int64_t to_fetch, std::int64_t to_write, std::int64_t free);
  // The file whose place another program holds while the update waits for it; empty: none.
  void waitingFor(std::string path);

  // True when the page should hear of the figures again: a few times a second at most.
  [[nodiscard]] bool due(Clock::time_point now) const;
  // The "updateStatus" payload: bytesDone, bytesTotal, filesDone, filesTotal, bytesPerSecond,
  // secondsLeft (null while the rate is unknown), and the plan: bytesToFetch, bytesToWrite and
  // bytesFree (null when unknown); waitingFor, the file another program holds (null: none);
  // bytesFetched and bytesReused, what came from the service and what from the installed files;
  // bytesOnWire, what the fetched bytes took on the network.
  // Marks the figures as sent.
  [[nodiscard]] nlohmann::json status(Clock::time_point now);
  // Bytes that came over the network so far, compressed as they travelled.
  [[nodiscard]] std::int64_t wireBytes() const { return m_wire; }

 private:
  [[nodiscard]] double rate(Clock::time_point now) const;

  mutable std::mutex m_mutex;
  std::int64_t m_bytes_total;
  std::size_t m_files_total;
  std::int64_t m_bytes_done = 0;
  std::int64_t m_fetched = 0;
  std::int64_t m_reused = 0;
  std::int64_t m_wire = 0;
  std::size_t m_files_done = 0;
  std::int64_t m_to_fetch = 0;
  std::int64_t m_to_write = 0;
  std::int64_t m_free = -1;
  std::string m_waiting_for;
  // Received totals over the last seconds, for a rate that follows the connection.
  std::deque<std::pair<Clock::time_point, std::int64_t>> m_samples;
  Clock::time_point m_last_sent{};
};

}  // namespace orvo
