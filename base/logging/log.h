#pragma once

// The process-wide structured logger: `log::info("Message").str("target", t).err(e);` writes one
// event when the statement ends. Safe to use from any thread at any time, including before
// set-up (events then go to standard error as JSON lines) and during shut-down.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace spdlog::sinks {
class sink;
}

namespace orvo::log {

enum class Level : std::int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  None = 6,
  Disabled = 7,
};

// The name written in the "level" member; empty for Level::None and for numbers without a name.
[[nodiscard]] std::string_view levelName(std::int8_t level);

// Parses a level name (any letter case, "" meaning no level) or a decimal number in -128..127.
[[nodiscard]] Result<std::int8_t> parseLevel(std::string_view text);

// The global minimum level; events below it are dropped. Starts at trace.
void setMinLevel(std::int8_t level);
[[nodiscard]] std::int8_t minLevel();

enum class Format {
  Json,     // one JSON object per line: "level", the fields, "time", "message"
  Console,  // one human-readable line
};

// Replaces the destination of every later event. The previous destination is flushed.
void setDestination(std::shared_ptr<spdlog::sinks::sink> sink, Format format);

// A sink writing each formatted line to a file descriptor in one write; the descriptor is not
// closed on destruction (used for standard output and standard error).
[[nodiscard]] std::shared_ptr<spdlog::sinks::sink> makeFdSink(int fd);

// Opens `path` for appending (created with mode 0644 when missing, never inherited by child
// processes) and returns a sink that writes each line in one write at the file's end.
[[nodiscard]] Result<std::shared_ptr<spdlog::sinks::sink>> openFileSink(const std::string& path);

// One event under construction. It is written when it goes out of scope; a fatal event then ends
// the process with status 1 (even when its level is filtered out).
// Within its scope, this thread's events reach a log file in one write per 64 KiB instead of one
// write each, and all of them by the scope's end: for a reader that logs every line of a chatty
// game. Other threads' events are not held; a fatal event writes what is held first. Other
// destinations (standard error, a test's capture) get each event as it comes.
// A Batch inside another of the same thread changes nothing.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  bool m_outermost = false;
};

class Event {
 public:
  Event(Level level, std::string_view message);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  Event& str(std::string_view key, std::string_view value);
  Event& boolean(std::string_view key, bool value);
  Event& num(std::string_view key, std::int64_t value);
  // A nested object or any other JSON value; its member order is kept.
  Event& obj(std::string_view key, const nlohmann::ordered_json& value);
  // Adds the member "error" with the error's text.
  Event& err(const orvo::Error& e);

 private:
  Level m_level;
  bool m_enabled;
  std::string m_message;
  std::vector<std::pair<std::string, std::string>> m_fields;  // key, JSON-encoded value
};

// The level and the one text field of many events, their JSON made once: for a reader that logs
// every line of a chatty game (line() below).
class LineShape {
 public:
  LineShape(Level level, std::string_view key, std::string_view value);

  [[nodiscard]] Level level() const { return m_level; }
  [[nodiscard]] const std::string& key() const { return m_key; }
  [[nodiscard]] const std::string& value() const { return m_value; }
  // `{"level":…,"key":"value",` as a JSON event line begins.
  [[nodiscard]] const std::string& head() const { return m_head; }

 private:
  Level m_level;
  std::string m_key;
  std::string m_value;
  std::string m_head;
};

// One event of that shape, exactly as Event(level, message).str(key, value) writes it, but made
// straight into its line (inside a Batch, straight into the batch).
void line(const LineShape& shape, std::string_view message);

inline Event trace(std::string_view message) { return Event(Level::Trace, message); }
inline Event debug(std::string_view message) { return Event(Level::Debug, message); }
inline Event info(std::string_view message) { return Event(Level::Info, message); }
inline Event warn(std::string_view message) { return Event(Level::Warn, message); }
inline Event error(std::string_view message) { return Event(Level::Error, message); }
inline Event fatal(std::string_view message) { return Event(Level::Fatal, message); }

// Formats the local time as RFC 3339 to the second with the zone offset ("+01:00", "+00:00").
[[nodiscard]] std::string rfc3339Local(std::int64_t unix_seconds);

}  // namespace orvo::log
