#pragma once

// What the service counts for a monitoring system, in Prometheus' text format: answers by route
// group and status, their durations, the bytes of file and content answers, the releases offered
// at manifest checks, and what pushes published. Labels stay few and coarse: route groups, status
// codes, targets, channels and versions; never a file, a key or an address.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace orvo::service {

class Metrics {
 public:
  // The route groups, as the route table names them; "other" for what no route takes.
  static constexpr std::array<std::string_view, 15> kGroups = {
      "manifest", "files",    "channels",      "chunk_index", "content_list",
      "content",  "metadata", "crash_report",  "control",     "publish",
      "upload",   "health",   "health_events", "dashboard",   "other"};
  [[nodiscard]] static std::size_t group(std::string_view name);

  // One answer of `status` in group `group`, `took` after its header arrived.
  void answered(std::size_t group, unsigned status, std::chrono::steady_clock::duration took);
  // Bytes of an answer's body that left.
  void sent(std::size_t group, std::uint64_t bytes);
  // A manifest check that was offered `version` of `target` on `channel`.
  void offered(std::string_view target, std::string_view channel, std::string_view version);
  // A release a push published.
  void published() { ++m_published; }
  // Health events counted, of one kind and outcome.
  void healthEvents(std::string_view kind, std::string_view outcome, std::uint64_t n);
  // A rollout the health rule paused.
  void pausedForHealth() { ++m_health_pauses; }

  // What is read when the metrics are asked for, beside the counts.
  struct Rollout {
    std::string target;
    std::string channel;
    std::string version;
    int percent = 100;
    bool paused = false;
  };
  struct Now {
    std::size_t connections = 0;
    int answering = 0;  // requests read or being answered
    bool ready = true;  // what /readyz would answer
    std::vector<Rollout> rollouts;
    std::map<std::string, double> expires_in;  // seconds until each signed metadata role expires
    // Per target: how many releases are published (a publish adds one, a clean-up takes those it
    // removes), and when the newest was (seconds since 1970).
    struct Published {
      std::string target;
      std::size_t releases = 0;
      double newest = 0;
    };
    std::vector<Published> published;
  };
  [[nodiscard]] std::string text(const Now& now) const;

 private:
  static constexpr std::array<unsigned, 19> kStatuses = {
      200, 204, 206, 301, 302, 304, 400, 401, 403, 404, 405, 409, 413, 416, 429, 431, 500, 503, 0};
  static constexpr std::array<double, 10> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,  1,    5,     30};
  struct Group {
    std::array<std::atomic<std::uint64_t>, kStatuses.size()> answers{};
    std::array<std::atomic<std::uint64_t>, kBuckets.size()> within{};  // not cumulative
    std::atomic<std::uint64_t> micros{0};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  std::array<Group, kGroups.size()> m_groups;
  std::atomic<std::uint64_t> m_published{0};
  std::atomic<std::uint64_t> m_health_pauses{0};
  mutable std::mutex m_health_mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t> m_health_events;
  mutable std::mutex m_offers_mutex;
  // Looked up by views: a check that was offered a release counted before makes no string.
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t, std::less<>> m_offers;
};

}  // namespace orvo::service
