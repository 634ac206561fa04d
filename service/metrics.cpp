/*
 * Counts answers, body bytes, manifest offers and health events, and writes the totals out as
 * Prometheus text. A route name becomes an index through group(), and that index picks the block
 * of atomic counters that answered() and sent() add to without a mutex. Counts keyed by strings
 * live in two maps instead, each behind a mutex of its own. text() joins these totals with the Now
 * snapshot its caller fills in, one metric family after another, and resets nothing, so the
 * counters only grow while the object lives.
 */
#include "service/metrics.h"

#include <algorithm>
#include <charconv>

namespace orvo::service {
namespace {

// A label's value as the text format wants it.
std::string labelValue(std::string_view value) {
  // A raw quote would end the label early and a raw newline would end the sample line, so both are
  // escaped, and so is the backslash that does the escaping. The value a"b becomes a\"b; other
  // bytes pass through unchanged.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest text that reads back as `value`.
std::string number(double value) {
  char text[32];
  // to_chars writes no closing zero, so the string is built from the range it filled. The shortest
  // form of a double fits in 32 characters, which is why the error code is not looked at. A bound
  // of 0.025 gives 0.025, where std::to_string would give 0.025000.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Starts a metric family: its two header lines have to stand before its samples, so text() calls
// this once ahead of each loop. The help text goes in unescaped and must hold no newline or
// backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// An unknown name gets the index of the last entry, 14, so "other" must stay last in kGroups.
std::size_t Metrics::group(std::string_view name) {
  const auto it = std::find(kGroups.begin(), kGroups.end(), name);
  return it == kGroups.end() ? kGroups.size() - 1 : static_cast<std::size_t>(it - kGroups.begin());
}

void Metrics::answered(std::size_t group, unsigned status,
                       std::chrono::steady_clock::duration took) {
  // An index out of range is counted under the last group instead of reaching past the array.
  Group& g = m_groups[std::min(group, kGroups.size() - 1)];
  // The search stops before the closing 0 of kStatuses, so a status not in the list ends up on
  // that 0 and is counted there. With 19 entries, 404 goes to index 9 and 418 to index 18.
  const auto code = std::find(kStatuses.begin(), kStatuses.end() - 1, status);
  ++g.answers[static_cast<std::size_t>(code - kStatuses.begin())];
  const double seconds = std::chrono::duration<double>(took).count();
  // Picks the first bound that is not below the duration, as a bucket's "le" includes its bound.
  // An answer after 7 ms goes to the 0.01 bucket, one after exactly 5 ms to 0.005. Beyond 30 s
  // there is no bucket, and the answer shows only in the count.
  const auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds);
  if (bucket != kBuckets.end()) ++g.within[static_cast<std::size_t>(bucket - kBuckets.begin())];
  // A negative duration adds nothing; cast to unsigned it would add a huge number.
  g.micros += static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  ++g.count;
}

void Metrics::sent(std::size_t group, std::uint64_t bytes) {
  m_groups[std::min(group, kGroups.size() - 1)].bytes += bytes;
}

void Metrics::offered(std::string_view target, std::string_view channel, std::string_view version) {
  const std::tuple<std::string_view, std::string_view, std::string_view> key{target, channel,
                                                                             version};
  // One lock covers both the search and the insertion, so two first offers of the same version
  // cannot both find it absent and lose a count.
  std::lock_guard lock(m_offers_mutex);
  if (auto it = m_offers.find(key); it != m_offers.end()) {
    ++it->second;
    return;
  }
  m_offers.emplace(std::tuple<std::string, std::string, std::string>(target, channel, version), 1);
}

void Metrics::healthEvents(std::string_view kind, std::string_view outcome, std::uint64_t n) {
  std::lock_guard lock(m_health_mutex);
  // A pair not seen before starts at zero and then gets n, so even an n of 0 creates its entry.
  m_health_events[{std::string(kind), std::string(outcome)}] += n;
}

std::string Metrics::text(const Now& now) const {
  std::string out;
  family(out, "orvo_requests_total", "counter", "Answers by route group and status code.");
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      const auto n = m_groups[g].answers[s].load();
      // A status a group has not answered yet gets no sample, which keeps the output from listing
      // every group with all 19 codes.
      if (n == 0) continue;
      out += "orvo_requests_total{group=\"" + std::string(kGroups[g]) + "\",code=\"" +
             (kStatuses[s] ? std::to_string(kStatuses[s]) : std::string("other")) + "\"} " +
             std::to_string(n) + '\n';
    }
  }
  family(out, "orvo_request_duration_seconds", "histogram",
         "Time from a request's header to its answer, by route group.");
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    const Group& group = m_groups[g];
    const auto count = group.count.load();
    if (count == 0) continue;
    const std::string label = "group=\"" + std::string(kGroups[g]) + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      // The buckets are stored apart and summed only here, since the format wants each to include
      // the ones below it. Stored counts of 3, 2 and 0 are written as 3, 5 and 5.
      cumulative += group.within[b].load();
      out += "orvo_request_duration_seconds_bucket{" + label + ",le=\"" + number(kBuckets[b]) +
             "\"} " + std::to_string(cumulative) + '\n';
    }
    // The endless bucket takes the total count, which includes answers slower than the last bound.
    out += "orvo_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
           std::to_string(count) + '\n';
    // Durations are added up as whole microseconds and turned into seconds here: 1500000 is
    // written as 1.5.
    out += "orvo_request_duration_seconds_sum{" + label + "} " +
           number(static_cast<double>(group.micros.load()) / 1e6) + '\n';
    out += "orvo_request_duration_seconds_count{" + label + "} " + std::to_string(count) + '\n';
  }
  family(out, "orvo_sent_bytes_total", "counter",
         "Bytes of answer bodies that left, by route group.");
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    if (const auto n = m_groups[g].bytes.load()) {
      out += "orvo_sent_bytes_total{group=\"" + std::string(kGroups[g]) + "\"} " +
             std::to_string(n) + '\n';
    }
  }
  family(out, "orvo_open_connections", "gauge", "Connections open now.");
  out += "orvo_open_connections " + std::to_string(now.connections) + '\n';
  family(out, "orvo_ready", "gauge",
         "1 when the instance can serve (what /readyz answers), else 0.");
  out += std::string("orvo_ready ") + (now.ready ? "1" : "0") + '\n';
  family(out, "orvo_answers_in_progress", "gauge", "Requests being read or answered now.");
  out += "orvo_answers_in_progress " + std::to_string(now.answering) + '\n';
  family(out, "orvo_manifest_offers_total", "counter",
         "Manifest checks answered, by target, channel and the version offered.");
  {
    // The block ends the lock as soon as the map is written out, so offered() waits no longer than
    // that.
    std::lock_guard lock(m_offers_mutex);
    for (const auto& [key, n] : m_offers) {
      const auto& [target, channel, version] = key;
      out += "orvo_manifest_offers_total{target=\"" + labelValue(target) + "\",channel=\"" +
             labelValue(channel) + "\",version=\"" + labelValue(version) + "\"} " +
             std::to_string(n) + '\n';
    }
  }
  family(
      out, "orvo_rollout_percent", "gauge",
      "The share of installs each channel offers its current release to, by target and channel.");
  for (const auto& r : now.rollouts) {
    out += "orvo_rollout_percent{target=\"" + labelValue(r.target) + "\",channel=\"" +
           labelValue(r.channel) + "\",version=\"" + labelValue(r.version) + "\"} " +
           std::to_string(r.percent) + '\n';
  }
  family(out, "orvo_rollout_paused", "gauge",
         "1 where a channel's rollout is paused, by target and channel.");
  for (const auto& r : now.rollouts) {
    // The version is left out of these labels, so a channel keeps the same series when its release
    // changes.
    out += "orvo_rollout_paused{target=\"" + labelValue(r.target) + "\",channel=\"" +
           labelValue(r.channel) + "\"} " + (r.paused ? "1" : "0") + '\n';
  }
  family(out, "orvo_signed_metadata_expiry_seconds", "gauge",
         "Seconds until each role of the signed release metadata expires (negative: expired).");
  for (const auto& [role, seconds] : now.expires_in) {
    out += "orvo_signed_metadata_expiry_seconds{role=\"" + labelValue(role) + "\"} " +
           number(seconds) + '\n';
  }
  family(
      out, "orvo_releases", "gauge",
      "Published releases of each target: a publish adds one, a clean-up takes those it removes.");
  for (const auto& p : now.published) {
    out += "orvo_releases{target=\"" + labelValue(p.target) + "\"} " + std::to_string(p.releases) +
           '\n';
  }
  family(out, "orvo_last_publish_timestamp_seconds", "gauge",
         "When the newest release of each target was published, in seconds since 1970.");
  for (const auto& p : now.published) {
    out += "orvo_last_publish_timestamp_seconds{target=\"" + labelValue(p.target) + "\"} " +
           number(p.newest) + '\n';
  }
  family(out, "orvo_pushes_published_total", "counter", "Releases that pushes published.");
  out += "orvo_pushes_published_total " + std::to_string(m_published.load()) + '\n';
  family(out, "orvo_health_events_total", "counter",
         "Health events that launchers reported and this instance counted, by kind and outcome.");
  {
    std::lock_guard lock(m_health_mutex);
    // The map is ordered by kind and then outcome, so the samples come out in the same order each
    // time.
    for (const auto& [key, n] : m_health_events) {
      out += "orvo_health_events_total{kind=\"" + labelValue(key.first) + "\",outcome=\"" +
             labelValue(key.second) + "\"} " + std::to_string(n) + '\n';
    }
  }
  family(
      out, "orvo_health_pauses_total", "counter",
      "Staged rollouts this instance paused because their release did worse than the one before.");
  out += "orvo_health_pauses_total " + std::to_string(m_health_pauses.load()) + '\n';
  return out;
}

}  // namespace orvo::service
