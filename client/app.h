#pragma once

// `App`, the first object bound to the pages: the start-up and DOM-ready steps, the system
// information and the settings methods.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "client/config/config.h"
#include "client/lock/lock_file.h"
#include "client/shell/shell.h"
#include "client/update/start_notices.h"

namespace orvo {

struct SystemInfo {
  std::string hostname;
  std::string os;
  std::string arch;
};
[[nodiscard]] nlohmann::ordered_json toJson(const SystemInfo& info);

struct AppOptions {
  // This process was started by the update helper after a self-update.
  bool show_changelog = false;
  // Ends the process at once (the single-instance refusal); replaced in tests.
  std::function<void(int status)> exit_process;
  // Warnings about this start found before the window opens, for the pages to show.
  std::vector<std::string> start_warnings;
  // Those the start-up check finds (a newer launcher for the package manager); may be null.
  StartNotices* notices = nullptr;
};

// Shown by the pages when the launcher was started with administrator rights.
inline constexpr const char* kElevatedWarning =
    "Orvo Updater Client runs with administrator rights. Game files it writes now may later be out "
    "of reach when you start it normally; close it and start it without \"Run as administrator\".";
// Shown by the pages when the update helper had to put the previous launcher back.
inline constexpr const char* kRolledBackWarning =
    "The launcher update did not start, so the previous version was put back. update-helper.log "
    "beside the launcher tells what happened.";

inline constexpr const char* kAlreadyRunningMessage =
    "Orvo Updater Client is already running. This client will now close.";

// What the single-instance decision found.
enum class InstanceClaim {
  Claimed,            // no other launcher; this one holds the lock
  ClaimedAfterCrash,  // a crashed launcher's lock was replaced; the user is told once a window exists
  AnotherRunning,     // another launcher runs; this one must end with status 1
};

class App {
 public:
  App(config::ConfigStore& store, lock::LockFile& lock, AppOptions options = {});

  // The single-instance decision, taken before any shell shows or serves anything: logs the
  // start, reports and replaces the lock of a launcher that crashed, and writes this launcher's
  // lock unless another one runs. An unreadable lock is fatal. Taken once; later calls return
  // the first answer.
  InstanceClaim ClaimInstance(const std::string& version);

  // The start-up hook's part: keeps the context and shows what the claim found (the "already
  // running" dialog, then exit status 1; or the crash warning). Claims first when that has not
  // happened yet.
  void Startup(shell::Shell* ctx, const std::string& version);

  // After each page load: offers the launcher's changelog when started after a self-update.
  void DomReady();

  // Keeps the shell context for every later dialog and script. Called once, first thing in the
  // start-up hook.
  void setContext(shell::Shell* ctx) { m_ctx.store(ctx, std::memory_order_release); }
  [[nodiscard]] shell::Shell* context() const { return m_ctx.load(std::memory_order_acquire); }

  // Host name (empty when unknown), the build's OS tag and "amd64". Never fails.
  [[nodiscard]] SystemInfo GetSystemInfo() const;

  // What the player should know about how the launcher was started, for the pages to show.
  [[nodiscard]] std::vector<std::string> StartWarnings() const;

  // A fresh snapshot of the settings, API key in plain text.
  [[nodiscard]] config::Config GetConfiguration() const { return m_store.GetConfig(); }

  // Saves the settings; a refused or failed save shows an error dialog and returns its error.
  [[nodiscard]] Result<void> SaveConfiguration(const config::Config& record);
  // The download controls as the settings page edits them: {"download-speed-limit": KiB/s}.
  [[nodiscard]] nlohmann::ordered_json GetDownloadSettings() const;
  // Keeps them; a refused or failed save is shown in a dialog, as for the other settings.
  [[nodiscard]] Result<void> SaveDownloadSettings(const nlohmann::json& settings);

  // A native folder picker; the chosen folder, or empty text on cancel or failure (a failure is
  // shown in a dialog).
  [[nodiscard]] std::string SelectDirectory();

 private:
  Result<std::string> dialog(shell::DialogKind kind, std::string title, std::string message);

  config::ConfigStore& m_store;
  lock::LockFile& m_lock;
  AppOptions m_options;
  std::optional<InstanceClaim> m_claim;
  std::atomic<shell::Shell*> m_ctx{nullptr};
};

}  // namespace orvo
