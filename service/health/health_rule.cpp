/*
 * Decides from counted events whether a release does badly enough to pause its rollout.
 * assessChannel reads the counts of a channel's two releases from one common starting hour,
 * figuresOf sums them up, and judge compares the sums and returns a verdict, leaving the pausing
 * itself to the caller. The tests run in a fixed order, crashes, updates, then self-updates, and
 * the first that fires supplies the reason.
 */
#include "service/health/health_rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvo::service {

double ReleaseFigures::crashFree() const {
  return sessions > 0 ? 1.0 - static_cast<double>(crashes) / static_cast<double>(sessions) : 1.0;
}

ReleaseFigures figuresOf(std::string version, const std::vector<HealthCount>& counts) {
  ReleaseFigures f;
  f.version = std::move(version);
  for (const auto& c : counts) {
    if (c.kind == "session") {
      f.sessions += c.n;
      if (c.outcome == "crash") f.crashes += c.n;
      if (c.outcome == "error") f.errors += c.n;
      if (c.outcome == "killed") f.killed += c.n;
      if (!c.detail.empty()) f.signals[c.detail] += c.n;
    } else if (c.kind == "update") {
      // A cancelled update stays out of `updates`, the base of the failure share, so cancelling
      // neither helps nor harms a release there.
      if (c.outcome == "cancelled") {
        f.updates_cancelled += c.n;
        continue;
      }
      f.updates += c.n;
      if (c.outcome == "failed") {
        f.updates_failed += c.n;
        f.failures[c.detail] += c.n;
      }
    } else if (c.kind == "self-update") {
      f.self_updates += c.n;
      if (c.outcome == "rolled-back") f.rollbacks += c.n;
    }
  }
  return f;
}

namespace {

// `events` and `bad` less what the worst source of `kind` sent.
std::pair<std::int64_t, std::int64_t> withoutWorst(const HealthSources& sources,
                                                   std::string_view kind, std::int64_t events,
                                                   std::int64_t bad) {
  // The sources' tallies are not limited to the hours asked for, as the figures may be, so the
  // worst source can have more events than the figures hold: 3 less 5 is clamped to 0. Without an
  // entry for the kind, nothing is set aside.
  auto it = sources.worst.find(kind);
  if (it == sources.worst.end()) return {events, bad};
  return {std::max<std::int64_t>(0, events - it->second.events),
          std::max<std::int64_t>(0, bad - it->second.bad)};
}

std::string percent(double share) {
  return fmt::format("{:.2f}%", share * 100);
}

}  // namespace

HealthVerdict judge(const ReleaseFigures& current, const ReleaseFigures& previous,
                    const HealthSources& sources, const HealthRule& rule) {
  HealthVerdict v{.current = current, .previous = previous, .sources = sources.distinct};
  if (sources.distinct < rule.min_sources) return v;

  // Crashes, against the previous release over the same hours.
  const auto [sessions, crashes] =
      withoutWorst(sources, "session", current.sessions, current.crashes);
  if (current.sessions >= rule.min_sessions && sessions > 0 && previous.sessions > 0) {
    const double now = 1.0 - static_cast<double>(crashes) / static_cast<double>(sessions);
    const double before = previous.crashFree();
    const double error = std::sqrt(now * (1 - now) / static_cast<double>(sessions) +
                                   before * (1 - before) / static_cast<double>(previous.sessions));
    const double drop = before - now;
    // Both limits must be passed, one for size and one for chance. With the default rule, 30
    // crashes in 400 sessions (0.925) against 10 in 1000 (0.990) are a drop of 6.5 points with an
    // error of about 0.0135; 0.065 exceeds three times that, so the verdict is to pause.
    if (drop * 100 > rule.crash_free_points && drop > rule.standard_errors * error) {
      v.pause = true;
      v.reason = fmt::format("crash-free sessions {} of {} against {} of {} for {}",
                             percent(current.crashFree()), current.sessions, percent(before),
                             previous.sessions, previous.version);
      // The error is zero when each share is exactly 0 or 1, as with crashes in all sessions
      // against none before; the ratio is then left out.
      if (error > 0) v.reason += fmt::format(" ({:.1f} standard errors)", drop / error);
      return v;
    }
  }
  // Failing updates and rolled-back self-updates, each against a share of its own.
  struct ShareTest {
    std::string_view kind;
    std::int64_t events, bad, least;
    double most;
    std::string_view what;
  };
  for (const ShareTest& t :
       {ShareTest{"update", current.updates, current.updates_failed, rule.min_updates,
                  rule.update_failures, "updates to it failed"},
        ShareTest{"self-update", current.self_updates, current.rollbacks, rule.min_self_updates,
                  rule.rollbacks, "self-updates to it rolled back"}}) {
    const auto [events, bad] = withoutWorst(sources, t.kind, t.events, t.bad);
    // With 8 of 60 updates failed, and 5 of 10 from the worst source, 3 of 50 remain: more than
    // 0.05 of 50, which is 2.5, so the test fires. The reason still quotes the full 8 of 60.
    if (events >= t.least && static_cast<double>(bad) > t.most * static_cast<double>(events)) {
      v.pause = true;
      v.reason = fmt::format("{} of {} {} ({})", t.bad, t.events, t.what,
                             percent(static_cast<double>(t.bad) / static_cast<double>(t.events)));
      return v;
    }
  }
  return v;
}

Result<HealthVerdict> assessChannel(HealthStore& store, const std::string& target,
                                    const ChannelState& channel, const HealthRule& rule,
                                    std::optional<std::int64_t> hours, std::int64_t now_hour,
                                    std::optional<std::int64_t> sources_up_to) {
  const ReleaseOnChannel current{target, channel.name, channel.current};
  auto first = store.firstHour(current);
  if (!first) return fail(first.error());
  std::int64_t from = first->value_or(now_hour);
  // The current hour is one of the last `hours`: 24 of them at hour 1000 start at 977, or later
  // when the release's first event came later.
  if (hours) from = std::max(from, now_hour - *hours + 1);
  auto current_counts = store.counts(current, from);
  if (!current_counts) return fail(current_counts.error());
  // Without a previous release these stay empty, and judge skips the crash test for want of
  // previous sessions.
  std::vector<HealthCount> previous_counts;
  if (!channel.previous.empty()) {
    auto counted = store.counts({target, channel.name, channel.previous}, from);
    if (!counted) return fail(counted.error());
    previous_counts = std::move(*counted);
  }
  auto sources = store.sources(current, sources_up_to);
  if (!sources) return fail(sources.error());
  return judge(figuresOf(channel.current, *current_counts),
               figuresOf(channel.previous, previous_counts), *sources, rule);
}

}  // namespace orvo::service
