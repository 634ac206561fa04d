#include "base/logging/log.h"

#include "base/logging/fd_sink.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include "base/platform/clock.h"

namespace orvo::log {
namespace {

constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn",
                                       "error", "fatal", "panic"};

std::atomic<std::int8_t> g_min_level{static_cast<std::int8_t>(Level::Trace)};

struct Destination {
  std::shared_ptr<spdlog::sinks::sink> sink;
  Format format = Format::Json;
  // The bytes of events a Batch may hold for it and write at once (several events in one write
  // are several lines there): 64 KiB for a log file, which keeps any write whole beside other
  // writers; for standard error, what a pipe keeps whole (a few KiB); 0 for anything else.
  std::size_t batch_bytes = 0;
};

constexpr std::size_t kBatchBytes = 64 * 1024;

std::shared_ptr<const Destination> makeDestination(std::shared_ptr<spdlog::sinks::sink> sink, Format format) {
  const auto* fd = dynamic_cast<const detail::FdSink*>(sink.get());
  const std::size_t batch = fd ? std::min(kBatchBytes, fd->wholeWrite()) : 0;
  return std::make_shared<const Destination>(Destination{std::move(sink), format, batch});
}

// Every destination ever set stays alive, so that a thread's plain pointer to the one it last saw
// never dangles. There are a handful in a run (the start, the settings, a reload); a thread-local
// shared_ptr instead would need a destructor at thread exit, which MinGW's thread-local storage
// may run after it has already freed that storage.
std::shared_ptr<const Destination> keptForever(std::shared_ptr<const Destination> d) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<const Destination>>;
  std::lock_guard lock(*mutex);
  kept->push_back(d);
  return d;
}

// Standard error as JSON lines until set-up replaces it. Built on first use so that no work runs
// in a static constructor.
std::atomic<std::shared_ptr<const Destination>>& destination() {
  static std::atomic<std::shared_ptr<const Destination>> d{
      keptForever(makeDestination(makeFdSink(2), Format::Json))};
  return d;
}

std::atomic<std::uint64_t> g_destination_changes{0};

// The destination as this thread last saw it, looked up again only after a change: an event
// then takes no lock (the service logs one for every request, from every thread).
const Destination& currentDestination() {
  thread_local const Destination* mine = nullptr;
  thread_local std::uint64_t seen = 0;
  const auto changes = g_destination_changes.load(std::memory_order_acquire);
  if (mine == nullptr || changes != seen) {
    mine = destination().load().get();
    seen = changes;
  }
  return *mine;
}

// Whether any of the eight bytes of `w` is a control character, not ASCII, '"' or '\\' (bytes
// tested side by side: a byte below 0x20 borrows, one equal to a given value becomes zero).
constexpr bool needsEscape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  return ((w | below_space | zero_quote | zero_backslash) & kHigh) != 0;
}
static_assert(!needsEscape(0x4142434445464748) && !needsEscape(0x7e20212324257a7f));  // "HGFEDCBA", "\x7fz%$#! ~"
static_assert(needsEscape(0x414243444546470a) && needsEscape(0x2241424344454647) && needsEscape(0x41425c4344454647));
static_assert(needsEscape(0x4142438044454647) && needsEscape(0x414243441f454647) && needsEscape(0x0041424344454647));

// Appends `s` as a JSON string. ASCII text (nearly every value, and a game's lines with their
// line feed) is escaped here, as JSON escapes it, straight into the room made for it at the end
// of `out` (escaping at most sextuples a byte), eight plain characters at a time: no JSON value
// and no character-by-character append for every line of a chatty game.
void appendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  bool ascii = true;
  out.resize_and_overwrite(start + 6 * s.size() + 2, [&](char* buf, std::size_t) {
    char* p = buf + start;
    *p++ = '"';
    for (std::size_t i = 0; i < s.size();) {
      std::uint64_t w;
      if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), !needsEscape(w))) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c >= 0x80) {
        ascii = false;
        return start;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        *p++ = static_cast<char>(c);
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[(c >> 4) & 0xf];
          *p++ = kHex[c & 0xf];
      }
    }
    *p++ = '"';
    return static_cast<std::size_t>(p - buf);
  });
  // Game output may hold any bytes; invalid UTF-8 becomes U+FFFD instead of failing the event.
  if (!ascii) out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  appendJsonText(out, s);
  return out;
}

std::string consoleLevel(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
    default: return "???";
  }
}

void write(const Destination& d, std::string_view text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                               spdlog::string_view_t(text.data(), text.size()));
  d.sink->log(msg);
}

// This thread's open Batch: the events it holds (each ended by a line feed but the last, which
// the sink adds) and the destination they go to.
struct Held {
  std::string text;
  std::shared_ptr<const Destination> destination;
};
thread_local Held* t_held = nullptr;

void flushHeld() {
  if (t_held == nullptr || t_held->text.empty()) return;
  write(*t_held->destination, t_held->text);
  t_held->text.clear();
}

// Whether this thread's batch holds events for `d` (only the destination it began with, and one
// that takes several events in a write).
bool holds(const Destination& d) {
  return t_held != nullptr && t_held->destination.get() == &d && d.batch_bytes != 0;
}

// Where the next event for `d` is written straight into this thread's batch, after the line feed
// that ends the one before; null when `d` is not held so (only a log file is: its batch may pass
// its size by the one event that fills it).
std::string* heldText(const Destination& d) {
  if (!holds(d) || d.batch_bytes != kBatchBytes) return nullptr;
  if (!t_held->text.empty()) t_held->text += '\n';
  return &t_held->text;
}

void emit(const Destination& d, std::string_view line) {
  if (holds(d)) {
    std::string& held = t_held->text;
    // Never past what the destination keeps whole: the held events and this one with their line
    // feeds (the sink adds the last).
    if (!held.empty() && held.size() + line.size() + 2 > d.batch_bytes) flushHeld();
    if (line.size() + 1 <= d.batch_bytes) {
      if (!held.empty()) held += '\n';
      held += line;
      return;
    }
  }
  flushHeld();
  write(d, line);
}

// The time's text changes once a second: made once per second and thread (in plain storage, which
// needs no destructor at thread exit).
std::string_view eventTime() {
  thread_local std::int64_t time_of = -1;
  thread_local char time_text[40];
  thread_local std::size_t time_size = 0;
  if (const auto now = static_cast<std::int64_t>(std::time(nullptr)); now != time_of) {
    const std::string made = rfc3339Local(now);
    time_size = std::min(made.size(), sizeof time_text);
    std::memcpy(time_text, made.data(), time_size);
    time_of = now;
  }
  return {time_text, time_size};
}

// A JSON event line up to its fields: "{" and the level.
void appendHead(std::string& out, Level level) {
  out += '{';
  const std::string_view name = levelName(static_cast<std::int8_t>(level));
  if (!name.empty()) {
    out += "\"level\":";
    appendJsonText(out, name);
    out += ',';
  }
}

// The rest of it after the fields: the time and the message.
void appendTail(std::string& out, std::string_view time, std::string_view message) {
  // The time's text is digits, 'T', ':', '+' and '-', which JSON takes as they are.
  out += "\"time\":\"";
  out += time;
  out += '"';
  if (!message.empty()) {
    out += ",\"message\":";
    appendJsonText(out, message);
  }
  out += '}';
}

}  // namespace

std::string_view levelName(std::int8_t level) {
  if (level >= -1 && level <= 5) return kNames[level + 1];
  if (level == static_cast<std::int8_t>(Level::Disabled)) return "disabled";
  return "";
}

Result<std::int8_t> parseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (lower == kNames[i]) return static_cast<std::int8_t>(static_cast<int>(i) - 1);
  }
  if (lower == "disabled") return static_cast<std::int8_t>(Level::Disabled);
  if (lower.empty()) return static_cast<std::int8_t>(Level::None);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= -128 && value <= 127) {
    return static_cast<std::int8_t>(value);
  }
  return fail("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel",
              ErrorKind::Invalid);
}

void setMinLevel(std::int8_t level) { g_min_level.store(level, std::memory_order_relaxed); }
std::int8_t minLevel() { return g_min_level.load(std::memory_order_relaxed); }

void setDestination(std::shared_ptr<spdlog::sinks::sink> sink, Format format) {
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));
  auto previous = destination().exchange(keptForever(makeDestination(std::move(sink), format)));
  g_destination_changes.fetch_add(1, std::memory_order_release);
  if (previous) previous->sink->flush();
}

std::string rfc3339Local(std::int64_t unix_seconds) {
  const platform::LocalTime local = platform::localTime(unix_seconds);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  long offset = local.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return buf;
}

Event::Event(Level level, std::string_view message)
    : m_level(level),
      m_enabled(static_cast<std::int8_t>(level) >= minLevel()),
      m_message(m_enabled ? std::string(message) : std::string()) {}

Event& Event::str(std::string_view key, std::string_view value) {
  if (m_enabled) m_fields.emplace_back(key, jsonText(value));
  return *this;
}

Event& Event::boolean(std::string_view key, bool value) {
  if (m_enabled) m_fields.emplace_back(key, value ? "true" : "false");
  return *this;
}

Event& Event::num(std::string_view key, std::int64_t value) {
  if (m_enabled) m_fields.emplace_back(key, std::to_string(value));
  return *this;
}

Event& Event::obj(std::string_view key, const nlohmann::ordered_json& value) {
  if (m_enabled) {
    m_fields.emplace_back(key,
                          value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return *this;
}

Event& Event::err(const orvo::Error& e) { return str("error", e.text()); }

Batch::Batch() {
  if (t_held == nullptr) {
    currentDestination();
    t_held = new Held{{}, destination().load()};
    m_outermost = true;
  }
}

Batch::~Batch() {
  if (!m_outermost || t_held == nullptr) return;
  flushHeld();
  delete t_held;
  t_held = nullptr;
}

Event::~Event() {
  const Destination& d = currentDestination();
  if (m_enabled) {
    const std::string_view time = eventTime();
    std::string line;
    if (d.format == Format::Json) {
      std::size_t size = 48 + time.size() + m_message.size();
      for (const auto& [key, value] : m_fields) size += key.size() + value.size() + 4;
      line.reserve(size);
      appendHead(line, m_level);
      for (const auto& [key, value] : m_fields) {
        appendJsonText(line, key);
        line += ':';
        line += value;
        line += ',';
      }
      appendTail(line, time, m_message);
    } else {
      line = std::string(time) + " " + consoleLevel(m_level) + " " + m_message;
      for (const auto& [key, value] : m_fields) line += " " + key + "=" + value;
    }
    emit(d, line);
  }
  if (m_level == Level::Fatal || m_level == Level::Panic) {
    flushHeld();
    d.sink->flush();
    // Other threads may still run; leave without running their destructors under them.
    if (m_level == Level::Panic) std::abort();
    std::_Exit(1);
  }
}

LineShape::LineShape(Level level, std::string_view key, std::string_view value)
    : m_level(level), m_key(key), m_value(value) {
  appendHead(m_head, level);
  appendJsonText(m_head, key);
  m_head += ':';
  appendJsonText(m_head, value);
  m_head += ',';
}

void line(const LineShape& shape, std::string_view message) {
  if (static_cast<std::int8_t>(shape.level()) < minLevel()) return;
  const Destination& d = currentDestination();
  if (d.format != Format::Json || shape.level() >= Level::Fatal) {
    Event(shape.level(), message).str(shape.key(), shape.value());
    return;
  }
  // Written straight into the batch where one holds this destination: no event, no line of its own.
  const std::string_view time = eventTime();
  std::string own;
  std::string* out = heldText(d);
  if (out == nullptr) {
    own.reserve(shape.head().size() + 32 + time.size() + message.size());
    out = &own;
  }
  *out += shape.head();
  appendTail(*out, time, message);
  if (out == &own) {
    emit(d, own);
  } else if (out->size() >= kBatchBytes) {
    flushHeld();
  }
}

}  // namespace orvo::log
