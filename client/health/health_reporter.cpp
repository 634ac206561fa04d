/*
 * Collects events about updates and game runs, keeps them on disk and posts them to the service
 * from one background thread. report numbers an event, queues it, saves the queue and wakes loop,
 * which copies the queue, sends the copy's head through sendSome and removes what was dealt with.
 * m_mutex guards the queue and the stop flag and is released during the request. A self-update
 * takes a detour: it is noted in a file of its own and reported only once a later start knows the
 * result.
 */
#include "client/health/health_reporter.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/logging/log.h"
#include "base/platform/files.h"

namespace orvo::health {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A report stays well under the service's 256 KiB.
constexpr std::size_t kReportBytes = 192 * 1024;

std::string playerChannel(config::ConfigStore& store) {
  const std::string channel = store.GetDownloadSettings().channel;
  return channel.empty() ? "live" : channel;
}

}  // namespace

// Lines that cannot be read as events are skipped. Numbers are not stored, so they start again at
// 1 in each process.
HealthReporter::HealthReporter(HealthReporterOptions options) : m_options(std::move(options)) {
  // What an earlier run could not send.
  if (auto text = platform::readFile(queueFile())) {
    std::size_t start = 0;
    while (start < text->size()) {
      // A last line without a line feed gives npos, which min turns into the text's end.
      const std::size_t end = std::min(text->find('\n', start), text->size());
      if (auto e = models::readHealthEvent(std::string_view(*text).substr(start, end - start))) {
        m_queue.push_back({m_next++, std::move(*e)});
      }
      start = end + 1;
    }
    while (m_queue.size() > m_options.capacity) m_queue.pop_front();
  }
  // Started last, because the code above fills the queue without the lock.
  m_sender = std::thread([this] { loop(); });
}

HealthReporter::~HealthReporter() {
  {
    // Setting the flag under the lock keeps loop from missing the wake-up between its test and its
    // sleep. The join below also waits for a request in progress to end.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_sender.join();
}

// Asked anew for each event and before each send, so events queued earlier are discarded unsent
// once sharing is off.
bool HealthReporter::sharing() {
  return m_options.store->GetDownloadSettings().share_statistics;
}

fs::path HealthReporter::queueFile() const {
  return m_options.folder / "health-events.jsonl";
}
fs::path HealthReporter::pendingFile() const {
  return m_options.folder / "self-update.json";
}

void HealthReporter::report(models::HealthEvent event) {
  if (!sharing()) return;
  event.channel = playerChannel(*m_options.store);
  if (auto checked = models::checkHealthEvent(event); !checked) {
    log::warn("A health event was not reported").err(checked.error());
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    // Numbers are given under the lock, so the queue stays sorted by them; loop relies on that
    // when it removes events.
    m_queue.push_back({m_next++, std::move(event)});
    while (m_queue.size() > m_options.capacity) m_queue.pop_front();
    // Saves before the sender is woken, so an event survives the process ending before it is sent.
    // A failed write is only logged.
    save();
  }
  m_wake.notify_all();
}

void HealthReporter::selfUpdateStarting(const std::string& from, const std::string& to) {
  if (!sharing()) return;
  // The outcome is provisional: settleSelfUpdate sets the real one before it reports.
  models::HealthEvent pending{.kind = models::HealthKind::SelfUpdate,
                              .target = "orvo-updater-client",
                              .version = to,
                              .from = from,
                              .outcome = "kept"};
  if (auto r = platform::writeFileAtomic(pendingFile(), models::healthEventText(pending), 0600);
      !r) {
    log::warn("Cannot note the self-update for the statistics").err(r.error());
  }
}

// The note is removed before it is judged, so an unreadable or inconclusive one is not met again.
// For a noted update from 1.4 to 1.5, running 1.5 means kept, and running 1.4 means rolled back
// only if rolled_back is set.
void HealthReporter::settleSelfUpdate(const std::string& running, bool rolled_back) {
  auto text = platform::readFile(pendingFile());
  if (!text) return;
  (void)platform::removeFile(pendingFile());
  auto pending = models::readHealthEvent(*text);
  if (!pending) return;
  if (running == pending->version) {
    pending->outcome = "kept";
  } else if (rolled_back && running == pending->from) {
    pending->outcome = "rolled-back";
  } else {
    return;  // the player put another launcher in place: this says nothing of the update
  }
  report(std::move(*pending));
}

// An empty queue means sent, refused or discarded, not that the service has every event. The
// gathering pause counts against the limit.
bool HealthReporter::drained(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  m_wake.notify_all();
  return m_empty.wait_for(lock, limit, [this] { return m_queue.empty(); });
}

void HealthReporter::save() {
  std::string text;
  for (const auto& q : m_queue) text += models::healthEventText(q.event) + "\n";
  if (m_queue.empty()) {
    (void)platform::removeFile(queueFile());
  } else if (auto r = platform::writeFileAtomic(queueFile(), text, 0600); !r) {
    log::warn("Cannot keep the statistics waiting to be sent").err(r.error());
  }
}

void HealthReporter::loop() {
  auto wait = std::chrono::seconds(0);
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) return;
    // Whatever else ends meanwhile goes along.
    m_wake.wait_for(lock, std::max<std::chrono::milliseconds>(m_options.gather, wait),
                    [this] { return m_stopping; });
    if (m_stopping) return;
    // A copy, so that report can add to the queue or drop from it while the request runs.
    const std::deque<Queued> queue = m_queue;
    lock.unlock();
    const bool share = sharing();
    auto sent = share ? sendSome(queue) : Result<std::uint64_t>(queue.back().number);
    lock.lock();
    if (!sent) {
      // Zero doubled is still zero, so the first failure waits for retry: by default 30 s, then
      // 60, 120 and so on up to 3600. New events do not shorten the wait; stopping does. retry
      // must not exceed an hour, or the clamp's bounds cross.
      wait = std::clamp<std::chrono::seconds>(wait * 2, m_options.retry, std::chrono::hours(1));
      log::info("Statistics not sent; trying again later")
          .err(sent.error())
          .num("waitSeconds", wait.count());
      continue;
    }
    wait = std::chrono::seconds(0);
    // Events queued while the report went stay; the queue may have dropped some of its oldest
    // meanwhile, which the report had.
    while (!m_queue.empty() && m_queue.front().number <= *sent) m_queue.pop_front();
    // Until this save the file still lists the sent events, so a process that ends before it sends
    // them again at the next start.
    save();
    if (m_queue.empty()) m_empty.notify_all();
  }
}

Result<std::uint64_t> HealthReporter::sendSome(const std::deque<Queued>& queue) {
  std::vector<models::HealthEvent> events;
  std::uint64_t last = 0;
  std::size_t bytes = 0;
  for (const auto& q : queue) {
    bytes += models::healthEventText(q.event).size() + 1;
    // The first event goes whatever its size; otherwise one that is too large would block the
    // queue for good. last stays at the last event added, so the rest wait for the next round.
    if (events.size() == models::kMaxHealthEvents || (!events.empty() && bytes > kReportBytes))
      break;
    events.push_back(q.event);
    last = q.number;
  }
  const config::Config cfg = m_options.store->GetConfig();
  net::HttpClient http(m_options.http);
  auto answer =
      http.fetch({.method = "POST",
                  .url = cfg.server + "/orvo/health/events",
                  .headers = {{"Content-Type", "application/json"}, {"X-API-Key", cfg.secret_key}},
                  .body = models::healthReportText(events)},
                 net::kErrorBodyLimit);
  if (!answer) return fail(answer.error());
  const long status = answer->first.status;
  if (status == 202) {
    log::debug("Statistics sent").num("events", static_cast<std::int64_t>(events.size()));
    return last;
  }
  // Refused as they are (or by a service that takes none): sending them again would not help.
  if (status == 400 || status == 404 || status == 413) {
    log::warn("The service refused the statistics; they are dropped")
        .num("status", status)
        .str("body", answer->second);
    return last;
  }
  // Other statuses, such as 500, leave the events queued, and loop tries again later.
  return fail("the service answered " + std::to_string(status), ErrorKind::Network);
}

SessionOutcome sessionOutcome(bool exited, long code) {
  if (exited) {
    if (code == 0) return {"clean", ""};
    // A Windows exception ends a program with its NTSTATUS code (0xC0000005, an access violation).
    if (const auto status = static_cast<unsigned long>(code) & 0xffffffffUL;
        status >= 0xC0000000UL) {
      // Masking to 32 bits makes a negative code readable: -1073741819 becomes 0xC0000005. It also
      // limits the text to 10 characters, which fit the buffer.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", status);
      return {"crash", hex};
    }
    return {"error", ""};
  }
  // Linux signal numbers. One that is not listed, such as 10, leaves the name empty and counts as
  // a crash.
  static constexpr std::array<std::pair<long, std::string_view>, 15> kSignals = {{
      {1, "SIGHUP"},
      {2, "SIGINT"},
      {3, "SIGQUIT"},
      {4, "SIGILL"},
      {5, "SIGTRAP"},
      {6, "SIGABRT"},
      {7, "SIGBUS"},
      {8, "SIGFPE"},
      {9, "SIGKILL"},
      {11, "SIGSEGV"},
      {13, "SIGPIPE"},
      {15, "SIGTERM"},
      {24, "SIGXCPU"},
      {25, "SIGXFSZ"},
      {31, "SIGSYS"},
  }};
  std::string name;
  for (const auto& [number, text] : kSignals) {
    if (number == code) name = text;
  }
  const bool killed =
      name == "SIGKILL" || name == "SIGTERM" || name == "SIGINT" || name == "SIGHUP";
  return {killed ? "killed" : "crash", name};
}

// Leaves the channel unset, as report fills it in.
models::HealthEvent sessionEvent(const std::string& version, bool exited, long code,
                                 double seconds) {
  const SessionOutcome end = sessionOutcome(exited, code);
  return {.kind = models::HealthKind::Session,
          .target = "tolvenar",
          .version = version,
          .outcome = end.outcome,
          .signal = end.signal,
          .seconds = std::clamp(seconds, 0.0, models::kMaxHealthSeconds)};
}

}  // namespace orvo::health
