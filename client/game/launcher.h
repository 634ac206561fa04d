#pragma once

// Game runs: the supervisor that starts the game and watches it, and the crash reports offered
// when it ends with an error.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "client/config/config.h"
#include "client/game/log_channel.h"
#include "client/net/http_client.h"
#include "client/net/update_service.h"
#include "client/shell/shell.h"

namespace orvo {

// "exit status 1"; codes of 65536 and more (Windows status codes) in hexadecimal, "0x...".
[[nodiscard]] std::string exitStatusText(long code);

struct SupervisorOptions {
  config::ConfigStore* store = nullptr;
  // Sends the event "GameIsReady" to the pages.
  std::function<void(bool ready)> emit_ready;
  // Runs the crash-report flow after a run that ended with an error, on the run's own task.
  std::function<void()> on_error_exit;
  // Told how each run ended: exited with `code`, or ended by signal `code`, after `seconds`.
  std::function<void(bool exited, long code, double seconds)> on_end;
  // How long a stream may stay open after the game has exited (held by a process it started)
  // before it is cut off, so the run can end.
  std::chrono::milliseconds grace{2000};
};

class GameSupervisor {
 public:
  explicit GameSupervisor(SupervisorOptions options);

  // True when no run is in progress and something exists at the game folder joined with the
  // game command; false with the error when the look-up fails other than by absence.
  [[nodiscard]] Result<bool> GameIsReady();
  // Starts the game from the game folder with its output captured and returns at once. Fails
  // with "Game is already running" during a run, or with the start's error.
  [[nodiscard]] Result<void> LaunchGame();
  [[nodiscard]] bool running();
  [[nodiscard]] GameLog& gameLog() { return *m_log; }

  struct Run;

 private:
  SupervisorOptions m_options;
  std::shared_ptr<GameLog> m_log = std::make_shared<GameLog>();
  std::mutex m_mutex;  // runningGame
  std::shared_ptr<Run> m_running;
};

struct CrashReporterOptions {
  config::ConfigStore* store = nullptr;
  std::function<shell::Shell*()> shell;
  std::string version;
  std::string platform_name;  // "amd64", written in the report
  net::Platform platform;     // the tags of the request's query
  net::HttpLimits http;
  const GameLog* game_log = nullptr;
  std::chrono::steady_clock::time_point process_start;
};

class CrashReporter {
 public:
  explicit CrashReporter(CrashReporterOptions options) : m_options(std::move(options)) {}

  // Asks the user and, on consent, posts the report; every outcome ends in a log event.
  void sendCrashReport();
  // The report's JSON text.
  [[nodiscard]] Result<std::string> generateCrashReport();

 private:
  CrashReporterOptions m_options;
};

}  // namespace orvo
