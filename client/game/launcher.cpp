#include "client/game/launcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/path_text.h"
#include "base/logging/log.h"
#include "base/platform/process.h"
#include "models/crash_report.h"

namespace orvo {
namespace fs = std::filesystem;

std::string exitStatusText(long code) {
  if (code >= 0 && code < 65536) return "exit status " + std::to_string(code);
  char buf[32];
  std::snprintf(buf, sizeof buf, "exit status 0x%lx", static_cast<unsigned long>(code) & 0xffffffffUL);
  return buf;
}

struct GameSupervisor::Run {
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<OutputQueue> queue = std::make_shared<OutputQueue>();
  std::mutex mutex;
  std::condition_variable changed;
  int readers_running = 2;
  bool consumer_done = false;
};

namespace {

// The game command names a file below the game folder, whatever it looks like: a root or drive in
// front of it does not replace the folder, as it would in a plain path join.
fs::path gamePath(const config::Config& c) {
  return (pathFromText(c.game_folder) / pathFromText(c.game_cmd).relative_path()).lexically_normal();
}

void readOutput(const std::shared_ptr<GameSupervisor::Run>& run, platform::Stream stream) {
  const bool err = stream == platform::Stream::Err;
  LineSplitter lines;
  // Every complete line of one read goes to the consumer in one hand-over.
  std::vector<char> buffer(64 * 1024);
  const log::LineShape shape(err ? log::Level::Error : log::Level::Debug, "output", err ? "stderr" : "stdout");
  for (;;) {
    auto n = run->child->read(stream, buffer.data(), buffer.size());
    if (!n) {
      log::error("Error reading game output").err(n.error());
      break;
    }
    if (*n == 0) break;  // end of the stream; an unfinished last line is dropped
    // The read's log events in one write, before its lines go on to the game log.
    log::Batch batch_log;
    std::string batch;
    batch.reserve(*n);
    lines.feed(std::string_view(buffer.data(), *n), [&](std::string_view line) {
      log::line(shape, line);
      batch.append(line);
    });
    run->queue->send(std::move(batch));
  }
  // Every line this reader read is in the game log before it counts as ended.
  run->queue->flush();
  std::lock_guard lock(run->mutex);
  --run->readers_running;
  run->changed.notify_all();
}

}  // namespace

GameSupervisor::GameSupervisor(SupervisorOptions options) : m_options(std::move(options)) {}

bool GameSupervisor::running() {
  std::lock_guard lock(m_mutex);
  return m_running != nullptr;
}

Result<bool> GameSupervisor::GameIsReady() {
  if (running()) return false;
  const fs::path path = gamePath(m_options.store->GetConfig());
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail("stat " + pathText(path) + ": " + ec.message(), ErrorKind::Io);
  return true;
}

Result<void> GameSupervisor::LaunchGame() {
  std::shared_ptr<Run> run;
  {
    // The check and the remembering of the run are one step: of two overlapping launches,
    // exactly one starts the game.
    std::lock_guard lock(m_mutex);
    if (m_running) return fail("Game is already running", ErrorKind::AlreadyExists);
    m_log->clear();
    const config::Config cfg = m_options.store->GetConfig();
    platform::SpawnStep failed_step = platform::SpawnStep::Start;
    auto child = platform::ChildProcess::spawn(gamePath(cfg), pathFromText(cfg.game_folder), &failed_step);
    if (!child) {
      const char* text = failed_step == platform::SpawnStep::StdoutPipe   ? "Error getting stdout pipe"
                         : failed_step == platform::SpawnStep::StderrPipe ? "Error getting stderr pipe"
                                                                          : "Error running game starting command";
      log::error(text).err(child.error());
      return fail(child.error());
    }
    run = std::make_shared<Run>();
    run->child = std::move(*child);
    m_running = run;
  }
  if (m_options.emit_ready) m_options.emit_ready(false);

  std::shared_ptr<GameLog> game_log = m_log;
  std::thread([run, game_log] {
    // A line counts as handed over only once it is in the log: when both readers have ended,
    // the log holds all they read, and a crash report made then misses none of it.
    while (run->queue->receive([&](std::string_view lines) { game_log->append(lines); })) {
    }
    log::debug("Game output consumer finished");
    std::lock_guard lock(run->mutex);
    run->consumer_done = true;
    run->changed.notify_all();
  }).detach();
  std::thread([run] { readOutput(run, platform::Stream::Out); }).detach();
  std::thread([run] { readOutput(run, platform::Stream::Err); }).detach();
  std::thread([this, run, started = std::chrono::steady_clock::now()] {
    auto status = run->child->wait();
    const std::chrono::duration<double> played = std::chrono::steady_clock::now() - started;
    {
      std::unique_lock lock(run->mutex);
      // A stream held open by a process the game started is cut off after a grace period.
      if (!run->changed.wait_for(lock, m_options.grace, [&] { return run->readers_running == 0; })) {
        run->child->cutOffStreams();
        run->changed.wait(lock, [&] { return run->readers_running == 0; });
      }
    }
    if (!status) {
      log::debug("Game execution stopped").err(status.error());
    } else if (!status->exited || status->code != 0) {
      const std::string text = status->exited ? exitStatusText(status->code)
                                               : "signal: " + platform::signalName(status->code);
      log::info("Game process exited with error").err(Error(text));
    }
    if (status && m_options.on_end) m_options.on_end(status->exited, status->code, played.count());
    if (status && (!status->exited || status->code != 0) && m_options.on_error_exit)
      m_options.on_error_exit();
    run->child->closeStreams();
    run->queue->close();
    {
      std::unique_lock lock(run->mutex);
      run->changed.wait(lock, [&] { return run->consumer_done; });
    }
    {
      std::lock_guard lock(m_mutex);
      if (m_running == run) m_running.reset();
    }
    if (m_options.emit_ready) m_options.emit_ready(true);
  }).detach();
  return {};
}

Result<std::string> CrashReporter::generateCrashReport() {
  const std::string log = m_options.game_log ? m_options.game_log->copy() : "";
  models::CrashReport report{m_options.platform_name,
                             m_options.platform.os,
                             "tolvenar",
                             m_options.version,
                             models::crashDateText(std::chrono::system_clock::now(),
                                                   std::chrono::steady_clock::now(),
                                                   m_options.process_start),
                             log};
  return models::toJsonText(report);
}

void CrashReporter::sendCrashReport() {
  shell::Shell* ctx = m_options.shell ? m_options.shell() : nullptr;
  Result<std::string> answer =
      ctx ? ctx->MessageDialog({.kind = shell::DialogKind::Question,
                                .title = "Send crash report?",
                                .message = "The game process exited with an error. Do you want to "
                                           "send a crash report?"})
          : fail("no window to ask in");
  if (!answer) {
    log::error("Error getting user response to send crash report").err(answer.error());
    return;
  }
  if (*answer != "Yes" && *answer != "Ok") return;

  const config::Config cfg = m_options.store->GetConfig();
  const std::string url =
      cfg.server + "/orvo/crashreport?" +
      net::encodeQuery({{"os", m_options.platform.os}, {"arch", m_options.platform.arch}, {"target", "tolvenar"}});
  log::debug("Sending crash report to: " + url);
  auto body = generateCrashReport();
  if (!body) {
    log::error("Failed to generate crash report").err(body.error());
    return;
  }
  log::info("Crash report generated");
  net::HttpClient http(m_options.http);
  auto response = http.fetch({.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}, {"X-API-Key", cfg.secret_key}},
                              .body = *body},
                             net::kErrorBodyLimit);
  if (!response) {
    if (is(response.error(), ErrorKind::Invalid)) {
      log::error("Failed to generate http request to send crash report").err(response.error());
    } else {
      log::error("Failed to send crash report request").err(response.error());
    }
    return;
  }
  if (response->first.status == 200) {
    log::info("Crash report sent successfully");
    return;
  }
  log::error("Received non-200 response from server after sending crash report")
      .num("code", response->first.status)
      .str("body", response->second);
}

}  // namespace orvo
