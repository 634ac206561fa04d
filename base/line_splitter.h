#pragma once

// Output streams cut into lines, whatever their writer does: the game's output in the launcher,
// the game server's in the update service.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvo {

// Cuts the bytes of one output stream into lines, each with its line feed. A line longer than
// `limit` bytes keeps its first `limit` bytes followed by kCutMarker (which ends it), and the rest
// of it is dropped as it arrives: a program that never ends a line cannot make its reader hold it.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = 1024 * 1024) : m_limit(limit) {}

  // Takes the next bytes of the stream; `emit` gets each line as soon as it is complete or cut,
  // as a view valid only during the call (a line within `bytes` is not copied). Bytes of an
  // unfinished line wait for the next call (and are dropped with the splitter).
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& emit);

  // At the stream's end: `emit` gets an unfinished last line as it stands, if there is one.
  void finish(const std::function<void(std::string_view)>& emit);

  static constexpr std::string_view kCutMarker = " [rest of this line dropped]\n";

 private:
  std::string m_pending;
  bool m_cutting = false;  // dropping the rest of a cut line, up to its line feed
  std::size_t m_limit;
};

}  // namespace orvo
