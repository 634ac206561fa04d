/*
 * Turns the health judgement of a target's channels into plain text. healthReport loads the
 * channels, has assessChannel fetch and judge the figures of each wanted one, and joins the
 * resulting blocks with a blank line between them. channelReport builds a block: a headline, a
 * table of figures with the previous release as a further column when there is one, and a last
 * line on the rule. Nothing is stored or paused here, and the first failing read ends the report
 * with its error.
 */
#include "service/health/health_report.h"

#include <fmt/format.h>

namespace orvo::service {
namespace {

// A dash stands for a share of nothing, so a release without sessions shows neither 0% nor 100%; 3
// of 8 gives "37.50%".
std::string share(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? fmt::format("{:.2f}%",
                                 100.0 * static_cast<double>(part) / static_cast<double>(whole))
                   : "-";
}

std::string listed(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [what, n] : counts)
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", what, n);
  return out.empty() ? "-" : out;
}

void row(std::string& out, std::string_view label, const std::string& now,
         const std::string& before, bool two) {
  // Label and first figure are padded to 24 characters each; the padding left over when the last
  // column is empty is cut off again.
  std::string line = fmt::format("  {:<24}{:<24}{}", label, now, two ? before : "");
  while (line.ends_with(' ')) line.pop_back();
  out += line + "\n";
}

std::string channelReport(const ChannelState& channel, const HealthVerdict& v,
                          const HealthRule& rule) {
  const ReleaseFigures& a = v.current;
  const ReleaseFigures& b = v.previous;
  // Without a previous release `b` holds only zeros, so its column is left out rather than shown
  // as if it were measured.
  const bool two = !channel.previous.empty();
  std::string out = fmt::format("{}: {}", channel.name, channel.current);
  if (channel.rollingOut()) out += fmt::format(" to {}% of installs", channel.percent);
  if (channel.paused)
    out += channel.pause_reason.empty() ? " (paused)" : " (paused by " + channel.pause_reason + ")";
  out += two ? ", against " + channel.previous + "\n" : "\n";
  row(out, "", a.version, b.version, two);
  row(out, "sessions", std::to_string(a.sessions), std::to_string(b.sessions), two);
  row(out, "crash-free", share(a.sessions - a.crashes, a.sessions),
      share(b.sessions - b.crashes, b.sessions), two);
  row(out, "ended with an error", std::to_string(a.errors), std::to_string(b.errors), two);
  row(out, "killed", std::to_string(a.killed), std::to_string(b.killed), two);
  row(out, "crash signals", listed(a.signals), listed(b.signals), two);
  row(out, "updates", std::to_string(a.updates), std::to_string(b.updates), two);
  row(out, "update success", share(a.updates - a.updates_failed, a.updates),
      share(b.updates - b.updates_failed, b.updates), two);
  row(out, "updates cancelled", std::to_string(a.updates_cancelled),
      std::to_string(b.updates_cancelled), two);
  row(out, "failures (step/class)", listed(a.failures), listed(b.failures), two);
  row(out, "self-updates", std::to_string(a.self_updates), std::to_string(b.self_updates), two);
  row(out, "self-update rollbacks", std::to_string(a.rollbacks), std::to_string(b.rollbacks), two);
  row(out, "sources", std::to_string(v.sources), "", false);
  // A pause already made under the rule comes first, with the reason kept from that time, since a
  // fresh verdict may differ by now. The prefix is 8 characters long, so "health: 8 of 60 failed"
  // prints as "rule: fired, 8 of 60 failed".
  if (channel.paused && channel.pause_reason.starts_with("health: ")) {
    out += "  rule: fired, " + channel.pause_reason.substr(8) + "\n";
  } else if (v.pause) {
    out += "  rule: fires now, " + v.reason +
           (channel.rollingOut() ? "" : " (no partial rollout to pause)") + "\n";
  } else if (v.sources < rule.min_sources || a.sessions < rule.min_sessions) {
    out +=
        fmt::format("  rule: holds; judges crashes from {} sessions and any test from {} sources\n",
                    rule.min_sessions, rule.min_sources);
  } else {
    out += "  rule: holds\n";
  }
  return out;
}

}  // namespace

Result<std::string> healthReport(HealthStore& health, ReleaseStore& releases,
                                 const HealthReportOptions& options) {
  auto channels = releases.channels(options.target);
  if (!channels) return fail(channels.error());
  std::string out;
  for (const ChannelState& channel : **channels) {
    if (options.channel && channel.name != *options.channel) continue;
    auto verdict = assessChannel(health, options.target, channel, options.rule, options.hours,
                                 options.now_hour);
    if (!verdict) return fail(verdict.error());
    out += (out.empty() ? "" : "\n") + channelReport(channel, *verdict, options.rule);
  }
  // A named channel that matched nothing is an error, while a target with an empty channel list
  // gives an empty text.
  if (out.empty() && options.channel) {
    return fail("no channel " + *options.channel + " for " + options.target, ErrorKind::NotFound);
  }
  return out;
}

}  // namespace orvo::service
