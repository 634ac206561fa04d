#pragma once

// The rule that pauses a staged rollout doing worse than the release before it on its channel:
// more crashes, failing updates, or launcher self-updates rolled back. It only ever pauses; what
// launchers report cannot widen a rollout, and a pause is undone by a person alone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/channels.h"
#include "service/health/health_store.h"

namespace orvo::service {

struct HealthRule {
  // A release is judged once it has this many sessions (for crashes) from this many sources.
  std::int64_t min_sessions = 200;
  std::int64_t min_sources = 20;
  // Pause when its crash-free share is below the previous release's by more than this many
  // points and by more than this many standard errors of the difference.
  double crash_free_points = 2.0;
  double standard_errors = 3.0;
  // Pause when more than this share of at least this many updates to it fail.
  std::int64_t min_updates = 50;
  double update_failures = 0.05;
  // Pause when more than this share of at least this many self-updates to it roll back.
  std::int64_t min_self_updates = 50;
  double rollbacks = 0.02;
};

// One release's figures over some hours.
struct ReleaseFigures {
  std::string version;
  std::int64_t sessions = 0;
  std::int64_t crashes = 0;
  std::int64_t errors = 0;  // ended with another exit status
  std::int64_t killed = 0;
  std::int64_t updates = 0;  // ended ok or failed; cancelled ones apart
  std::int64_t updates_failed = 0;
  std::int64_t updates_cancelled = 0;
  std::int64_t self_updates = 0;
  std::int64_t rollbacks = 0;
  std::map<std::string, std::int64_t> failures;  // by "step/class"
  std::map<std::string, std::int64_t> signals;   // of sessions that crashed or were killed

  // Of its sessions, the share that did not crash; 1 without sessions.
  [[nodiscard]] double crashFree() const;
};

[[nodiscard]] ReleaseFigures figuresOf(std::string version, const std::vector<HealthCount>& counts);

struct HealthVerdict {
  bool pause = false;
  std::string reason;  // with the figures that decided it; empty when it does not pause
  ReleaseFigures current;
  ReleaseFigures previous;
  std::int64_t sources = 0;  // distinct sources of the current release's events
};

// Judges `current` against `previous`. Each test sets aside the one source with the most bad
// outcomes first, so that no single client, however much it sends, tips a release.
[[nodiscard]] HealthVerdict judge(const ReleaseFigures& current, const ReleaseFigures& previous,
                                  const HealthSources& sources, const HealthRule& rule);

// The figures of the two releases `channel` offers, over the same hours (since the current
// release's first event, or the last `hours` when given), judged. A channel not rolling out is
// judged too, for the reader; only a partial rollout is ever paused for it.
// With `sources_up_to`, the sources are counted only that far (the rule's minimum is enough to
// judge).
[[nodiscard]] Result<HealthVerdict> assessChannel(
    HealthStore& store, const std::string& target, const ChannelState& channel,
    const HealthRule& rule, std::optional<std::int64_t> hours, std::int64_t now_hour,
    std::optional<std::int64_t> sources_up_to = std::nullopt);

}  // namespace orvo::service
