/*
 * Builds the JSON the dashboard shows: a target with its releases and channels, the crash groups,
 * and a single crash report. targetView reads the channels and published versions from the release
 * store, then has channelView add each channel's health verdict and hourly series from the health
 * store. The first read that fails ends the whole view with its error, so a partly filled view is
 * not returned. The crash views only reshape values they are given and cannot fail on a store.
 */
#include "service/dashboard/dashboard_views.h"

#include <algorithm>
#include <map>

namespace orvo::service {
namespace {

using nlohmann::json;

json figuresView(const ReleaseFigures& f) {
  // nlohmann::json turns a braced list into an object when every entry is a pair that starts with
  // a string, so an entry of another shape would make the whole thing an array.
  return {{"version", f.version},
          {"sessions", f.sessions},
          {"crashes", f.crashes},
          {"errors", f.errors},
          {"killed", f.killed},
          {"updates", f.updates},
          {"updates_failed", f.updates_failed},
          {"updates_cancelled", f.updates_cancelled},
          {"self_updates", f.self_updates},
          {"rollbacks", f.rollbacks},
          {"failures", f.failures},
          {"signals", f.signals}};
}

// What the rule makes of the channel: "fired" (it paused the rollout), "fires" (it would, on the
// next report), "waits" (too few sessions or sources to judge) or "holds".
json ruleView(const ChannelState& channel, const HealthVerdict& v, const HealthRule& rule) {
  // This comes before the verdict because a rollout the rule has already paused should show the
  // recorded reason. The prefix is eight characters long, hence substr(8): "health: too many
  // crashes" gives "too many crashes". A pause by hand lacks the prefix and falls through to the
  // checks below.
  if (channel.paused && channel.pause_reason.starts_with("health: ")) {
    return {{"state", "fired"}, {"reason", channel.pause_reason.substr(8)}};
  }
  if (v.pause) return {{"state", "fires"}, {"reason", v.reason}};
  // Either shortage is enough to wait, and only the current release's sessions count: with a
  // minimum of 100, 80 sessions wait however many sources there are.
  if (v.sources < rule.min_sources || v.current.sessions < rule.min_sessions) {
    return {
        {"state", "waits"}, {"min_sessions", rule.min_sessions}, {"min_sources", rule.min_sources}};
  }
  return {{"state", "holds"}};
}

// Hour by hour, per release of the channel: the figures the charts draw, counted as the health
// rule counts them, zeros included, so that each series has one value per hour.
json seriesView(const std::vector<HourlyCount>& counts, std::int64_t from_hour,
                std::int64_t now_hour) {
  // Both ends are included, so hours 100 to 123 make 24 slots. The caller must not pass a
  // from_hour later than now_hour; channelView sees to that by asking for at least one hour.
  const auto span = static_cast<std::size_t>(now_hour - from_hour + 1);
  std::map<std::string, std::vector<std::vector<HealthCount>>> by_version;
  for (const HourlyCount& c : counts) {
    // Dropping hours outside the window also keeps the slot index below within the vector.
    if (c.hour < from_hour || c.hour > now_hour) continue;
    auto& hours = by_version[c.version];
    // The first count of a version makes all its slots, and later calls change nothing. With
    // from_hour 100, a count for hour 103 goes into slot 3.
    hours.resize(span);
    hours[static_cast<std::size_t>(c.hour - from_hour)].push_back({c.kind, c.outcome, {}, c.n});
  }
  json out = json::object();
  for (const auto& [version, hours] : by_version) {
    std::map<std::string, std::vector<std::int64_t>> series;
    for (const auto& hour : hours) {
      // Empty slots are passed through as well, which is what keeps the series equally long. A
      // version with no counts in the window gets no entry at all.
      const ReleaseFigures f = figuresOf(version, hour);
      series["sessions"].push_back(f.sessions);
      series["crashes"].push_back(f.crashes);
      series["updates"].push_back(f.updates);
      series["updates_failed"].push_back(f.updates_failed);
      series["self_updates"].push_back(f.self_updates);
      series["rollbacks"].push_back(f.rollbacks);
    }
    out[version] = std::move(series);
  }
  return out;
}

Result<json> channelView(HealthStore& health, const HealthRule& rule, const std::string& target,
                         const ChannelState& channel, const TargetViewOptions& options) {
  json view = {{"name", channel.name},
               {"private", channel.is_private},
               {"current", channel.current},
               {"previous", channel.previous},
               {"percent", channel.percent},
               {"paused", channel.paused},
               {"pause_reason", channel.pause_reason},
               {"rolling_out", channel.rollingOut()}};
  auto verdict = assessChannel(health, target, channel, rule, std::nullopt, options.now_hour);
  if (!verdict) return fail(verdict.error());
  view["health"] = {{"current", figuresView(verdict->current)},
                    {"previous", figuresView(verdict->previous)},
                    {"sources", verdict->sources},
                    {"rule", ruleView(channel, *verdict, rule)}};
  // The current hour is one of those asked for: 24 hours at hour 1000 start at 977. Zero or a
  // negative number is treated as one hour.
  const std::int64_t from_hour = options.now_hour - std::max<std::int64_t>(options.hours, 1) + 1;
  auto counts = health.hourly(target, channel.name, from_hour);
  if (!counts) return fail(counts.error());
  json hours = json::array();
  // Position i in this list is the hour of value i in each series, so both must be built from the
  // same bounds.
  for (std::int64_t h = from_hour; h <= options.now_hour; ++h) hours.push_back(h);
  view["hours"] = std::move(hours);
  view["series"] = seriesView(*counts, from_hour, options.now_hour);
  return view;
}

}  // namespace

Result<json> targetView(ReleaseStore& releases, HealthStore& health, const HealthRule& rule,
                        const TargetViewOptions& options) {
  auto channels = releases.channels(options.target);
  if (!channels) return fail(channels.error());
  auto versions = releases.publishedVersions(options.target);
  if (!versions) return fail(versions.error());
  json out = {{"target", options.target}, {"releases", json::array()}, {"channels", json::array()}};
  for (const auto& [version, published] : *versions) {
    out["releases"].push_back({{"version", version}, {"published", published}});
  }
  // The first star opens the Result and the second follows the pointer it holds.
  for (const ChannelState& channel : **channels) {
    auto view = channelView(health, rule, options.target, channel, options);
    if (!view) return fail(view.error());
    out["channels"].push_back(std::move(*view));
  }
  return out;
}

json crashGroupsView(const std::vector<CrashGroup>& groups) {
  json list = json::array();
  // The groups keep the order they come in, which is largest first when they are from
  // groupCrashes.
  for (const CrashGroup& g : groups) {
    list.push_back({{"signature", g.signature},
                    {"reports", g.reports},
                    {"by_version", g.by_version},
                    {"newest", g.newest}});
  }
  return {{"groups", std::move(list)}};
}

json crashView(const StoredCrashReport& r) {
  // The target is the one from the request's query, while version, date and log come from the
  // report itself. The key name, architecture, operating system and platform are left out of the
  // view.
  return {{"id", r.id},
          {"received_at", r.received_at},
          {"target", r.target},
          {"version", r.report.version},
          {"date", r.report.date},
          {"log", r.report.log}};
}

}  // namespace orvo::service
