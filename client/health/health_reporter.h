#pragma once

// What the launcher tells the service of how updates, game runs and its own updates ended, when
// the player lets it ("share-statistics", on by default): events naming releases and outcomes only,
// gathered for a few seconds and sent together on a thread of their own, so that no update and no
// launch ever waits for them. While the service cannot be reached they wait in a bounded queue in
// the settings folder, the oldest going first when it is full, and go at a later start.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "client/config/config.h"
#include "client/net/http_client.h"
#include "client/net/update_service.h"
#include "models/health_event.h"

namespace orvo::health {

struct HealthReporterOptions {
  config::ConfigStore* store = nullptr;
  net::HttpLimits http;
  std::filesystem::path folder;  // where the queue waits: the settings folder
  std::size_t capacity = 1000;
  // Events gathered this long after the first before they are sent together.
  std::chrono::milliseconds gather{3000};
  // The wait after a failed send, doubled after each further one up to an hour.
  std::chrono::seconds retry{30};
};

class HealthReporter {
 public:
  explicit HealthReporter(HealthReporterOptions options);
  // Stops sending; what was not sent waits on disk for the next start.
  ~HealthReporter();
  HealthReporter(const HealthReporter&) = delete;
  HealthReporter& operator=(const HealthReporter&) = delete;

  // Queues `event` (its channel the player's) and returns at once; nothing when sharing is off.
  void report(models::HealthEvent event);

  // Notes the self-update from `from` to `to` that is about to be handed to the update helper;
  // the next start tells how it ended.
  void selfUpdateStarting(const std::string& from, const std::string& to);
  // At start: reports the self-update noted before, if any: kept when `running` is the version it
  // went to, rolled back when the helper put the previous launcher back.
  void settleSelfUpdate(const std::string& running, bool rolled_back);

  // Waits until the queue is empty or `limit` has passed; true when it is.
  bool drained(std::chrono::milliseconds limit);

 private:
  void loop();
  bool sharing();
  // Each queued event with its number, in the order they came.
  struct Queued {
    std::uint64_t number = 0;
    models::HealthEvent event;
  };
  // Sends up to a report's worth of the queue's head; the number of the last that went (sent, or
  // refused for good).
  Result<std::uint64_t> sendSome(const std::deque<Queued>& queue);
  void save();  // with m_mutex held
  [[nodiscard]] std::filesystem::path queueFile() const;
  [[nodiscard]] std::filesystem::path pendingFile() const;

  HealthReporterOptions m_options;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_empty;
  std::deque<Queued> m_queue;
  std::uint64_t m_next = 1;
  bool m_stopping = false;
  std::thread m_sender;
};

// What the game's end says of its run: `clean` (status 0), `error` (another status), `crash` (a
// signal such as SIGSEGV, or a Windows exception code such as 0xC0000005, named in `signal`) or
// `killed` (SIGKILL, SIGTERM, SIGINT, SIGHUP).
struct SessionOutcome {
  std::string outcome;
  std::string signal;
};
[[nodiscard]] SessionOutcome sessionOutcome(bool exited, long code);
// The event of a run of `version` of the game that ended so after `seconds`.
[[nodiscard]] models::HealthEvent sessionEvent(const std::string& version, bool exited, long code,
                                               double seconds);

}  // namespace orvo::health
