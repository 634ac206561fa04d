#pragma once

// How an update, a game run or a launcher self-update ended, as the launcher reports it and the
// service counts it. A report names releases and outcomes only: nothing in it tells one player or
// machine from another, and the reader refuses any member it does not know.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvo::models {

enum class HealthKind { Update, Session, SelfUpdate };

struct HealthEvent {
  HealthKind kind = HealthKind::Update;
  std::string target;
  // What the update or self-update went to, or what the game ran ("to" and "version" in the text).
  std::string version;
  std::string from;  // update and self-update: the version before; empty for a first install
  std::string channel = "live";
  // update: ok, failed, cancelled; session: clean, error, crash, killed; self-update: kept,
  // rolled-back.
  std::string outcome;
  // A failed update: where (check, download, verify, write, commit) and why (network, disk-full,
  // permission, file-held, integrity, untrusted, other).
  std::string step;
  std::string error_class;
  // A session that crashed or was killed: the signal's name (SIGSEGV) or the Windows exception code
  // (0xC0000005), when known.
  std::string signal;
  std::int64_t bytes = 0;  // update: what it fetched
  double seconds = 0;      // update: how long it took; session: how long the game ran
};

// At most this many events in one report, and this many bytes of text.
inline constexpr std::size_t kMaxHealthEvents = 1000;
inline constexpr std::size_t kMaxHealthReportBytes = 256 * 1024;
// Seconds past this are no duration an event may give.
inline constexpr double kMaxHealthSeconds = 24 * 60 * 60;

[[nodiscard]] std::string_view kindName(HealthKind kind);

// Whether `event` is one the service would count, and if not, why (ErrorKind::Invalid).
[[nodiscard]] Result<void> checkHealthEvent(const HealthEvent& event);

// {"events": [...]}, each event with only the members its kind has.
[[nodiscard]] std::string healthReportText(const std::vector<HealthEvent>& events);
[[nodiscard]] std::string healthEventText(const HealthEvent& event);

// Reads a report: 1 to kMaxHealthEvents events, each checked. A report with one event wrong is
// refused whole, the error naming the event ("event 3: ...").
[[nodiscard]] Result<std::vector<HealthEvent>> readHealthReport(std::string_view text);
// One event's text, as healthEventText writes it.
[[nodiscard]] Result<HealthEvent> readHealthEvent(std::string_view text);

}  // namespace orvo::models
