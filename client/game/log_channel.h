#pragma once

// The game's output on its way into the launcher: an unbuffered hand-over from the two stream
// readers to the log consumer, and the game log it collects.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_splitter.h"

namespace orvo {

// A queue that holds one hand-over and nothing more: send waits while the one before it has not
// been picked up. A reader hands over every line of one read at once (one text, the lines one
// after another), so a chatty game costs a thread wake-up per read, not per line; the receiver
// takes in one hand-over while the reader reads the next, and a receiver that lags still holds
// the game back.
class OutputQueue {
 public:
  // False when the queue was closed before the lines could be handed over.
  bool send(std::string lines);
  // Returns once every hand-over sent so far has been taken in (false when the queue was closed
  // first): a reader that ends calls it, so that once every reader has ended, every line is in.
  bool flush();
  // Hands the next hand-over's lines to `take`, and counts them as taken in once it returns.
  // False once the queue is closed and empty.
  bool receive(const std::function<void(std::string_view)>& take);
  void close();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<std::string> m_slot;
  std::uint64_t m_sent = 0, m_taken = 0;
  bool m_closed = false;
};

// The output of the latest run. It keeps only the newest `limit` bytes of whole lines, with one
// marker line in front once anything was dropped, so hours of output cannot exhaust memory.
class GameLog {
 public:
  explicit GameLog(std::size_t limit = 16 * 1024 * 1024) : m_limit(limit) {}

  void clear();
  // Whole lines, each with its line feed.
  void append(std::string_view lines);
  // The newest whole lines that fit in the limit, behind the marker when anything was dropped.
  [[nodiscard]] std::string copy() const;
  // Bytes the log holds now: at most a quarter over the limit, however long the game has run.
  [[nodiscard]] std::size_t held() const;

  static constexpr std::string_view kDroppedMarker = "[earlier game output dropped]\n";

 private:
  mutable std::mutex m_mutex;  // gameLogMutex
  // May run up to a quarter over the limit between trims, so a trim is not paid per line.
  std::string m_text;
  bool m_dropped = false;
  void trimTo(std::size_t size, std::string& text, bool& dropped) const;
  std::size_t m_limit;
};

}  // namespace orvo
