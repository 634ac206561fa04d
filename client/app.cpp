/*
 * Decides whether this launcher may run, and then serves the pages' calls for settings, warnings
 * and dialogs. The claim is settled once and remembered, and start-up turns it into a dialog, an
 * exit or nothing. Dialogs and scripts go through one stored shell context, so they work only
 * after it has been set. Settings are checked on a local copy and reach the store only when every
 * check has passed; a refusal is both shown to the user and returned to the caller.
 */
#include "client/app.h"

#include <filesystem>
#include <tuple>

#include "base/path_text.h"
#include "client/build_info.h"
#include "base/logging/log.h"
#include "base/platform/files.h"
#include "base/platform/process.h"

namespace orvo {

nlohmann::ordered_json toJson(const SystemInfo& info) {
  return {{"hostname", info.hostname}, {"os", info.os}, {"arch", info.arch}};
}

App::App(config::ConfigStore& store, lock::LockFile& lock, AppOptions options)
    : m_store(store), m_lock(lock), m_options(std::move(options)) {
  // The default ends the process without running destructors or exit handlers. A supplied
  // replacement may return, so callers must still return after calling it.
  if (!m_options.exit_process) {
    m_options.exit_process = [](int status) { std::_Exit(status); };
  }
}

InstanceClaim App::ClaimInstance(const std::string& version) {
  // The remembered answer matters because this launcher writes a lock itself: a second look would
  // find that lock and judge it as somebody else's.
  if (m_claim) return *m_claim;
  log::info("Starting Orvo Updater Client").str("version", version);
  m_claim = InstanceClaim::Claimed;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link at the lock path
  // still counts as an existing lock.
  if (std::filesystem::exists(std::filesystem::symlink_status(m_lock.path(), ec))) {
    auto running = m_lock.IsAnotherInstanceRunning();
    if (!running) {
      log::fatal("Error checking if another instance is running").err(running.error());
      return *m_claim;  // only where fatal is replaced (tests)
    }
    if (*running) {
      log::error("Another instance of the client is running, exiting...");
      // Leaves before the lock calls below, so the running launcher's lock stays untouched, and
      // stores the answer for Startup to act on.
      return *m_claim = InstanceClaim::AnotherRunning;
    }
    // The stale lock is removed before the new one is written. The user is not told here, since
    // there may be no window yet; Startup does that from the stored result.
    log::error("Lock file exists, but another instance is not running");
    (void)m_lock.Unlock();
    m_claim = InstanceClaim::ClaimedAfterCrash;
  }
  (void)m_lock.Lock();
  return *m_claim;
}

void App::Startup(shell::Shell* ctx, const std::string& version) {
  // Must come first: without a context the dialogs below would fail and the user would see no
  // reason for the exit.
  setContext(ctx);
  switch (ClaimInstance(version)) {
    case InstanceClaim::AnotherRunning:
      (void)dialog(shell::DialogKind::Error, "Error starting Orvo Updater Client", kAlreadyRunningMessage);
      m_options.exit_process(1);
      return;
    case InstanceClaim::ClaimedAfterCrash:
      (void)dialog(shell::DialogKind::Warning, "Warning",
                   "Orvo Updater Client seems to have crashed during a self update...");
      return;
    case InstanceClaim::Claimed:
      return;
  }
}

void App::DomReady() {
  log::info("Orvo Updater Client Dom ready");
  if (!m_options.show_changelog) {
    log::debug("Launching normally, not updated");
    return;
  }
  log::info("Launcher updated, offering to show changelog");
  auto answer = dialog(shell::DialogKind::Question, "Show Changelog",
                       "The client just updated, would you want to show the changelog?");
  // A dialog that failed counts as consent: the user asked for nothing but loses nothing either.
  const std::string label = answer ? *answer : std::string();
  if (label == "No" || label == "Cancel") {
    log::debug("User did not want to show changelog");
    return;
  }
  log::debug("User wants to show changelog");
  // The script tests for the navigation function first, so a page that has not defined it logs a
  // console error instead of throwing.
  if (shell::Shell* ctx = context()) {
    ctx->ExecJS(
        "if (typeof window.navigateToPath === 'function') {"
        " window.navigateToPath('/game-client-updating?showChangelog=launcher');"
        " } else { console.error('navigateToPath function not found on window'); }");
  }
}

SystemInfo App::GetSystemInfo() const {
  return {platform::hostName(), std::string(build::kOsTag), std::string(build::kArchName)};
}

std::vector<std::string> App::StartWarnings() const {
  // Works on a copy, so repeated calls do not pile up the administrator warning in the stored
  // options.
  std::vector<std::string> warnings = m_options.start_warnings;
  if (platform::runningElevated()) warnings.emplace_back(kElevatedWarning);
  // The start-up check of the launcher's own version is one request; its notice is worth a wait.
  if (m_options.notices) {
    for (auto& notice : m_options.notices->take(std::chrono::seconds(20))) warnings.push_back(std::move(notice));
  }
  return warnings;
}

Result<std::string> App::dialog(shell::DialogKind kind, std::string title, std::string message) {
  shell::Shell* ctx = context();
  // With no window the caller gets an error rather than a null dereference. Most callers here
  // discard it, because a dialog that could not be shown must not change the outcome they report.
  if (ctx == nullptr) return fail("no window to show a dialog in");
  return ctx->MessageDialog({.kind = kind, .title = std::move(title), .message = std::move(message)});
}

// The keys are the ones SaveDownloadSettings reads, so a page can send this object back after
// editing it.
nlohmann::ordered_json App::GetDownloadSettings() const {
  const config::DownloadSettings settings = m_store.GetDownloadSettings();
  return {{"download-speed-limit", settings.speed_limit_kib},
          {"parallel-downloads", settings.parallel_downloads},
          {"channel", settings.channel},
          {"share-statistics", settings.share_statistics}};
}

Result<void> App::SaveDownloadSettings(const nlohmann::json& settings) {
  // A key the page leaves out keeps its value.
  config::DownloadSettings wanted = m_store.GetDownloadSettings();
  Result<void> saved;
  if (!settings.is_object()) saved = fail("The download settings must be a JSON object", ErrorKind::Invalid);
  // Each field pointer leads into the local copy. With {"parallel-downloads": 4, "channel": 7},
  // the 4 is written there, the channel is then refused, and the store is never called.
  for (auto [key, field, what] : {std::tuple{"download-speed-limit", &wanted.speed_limit_kib, "The download speed limit must be a whole number of KiB/s"},
                                  {"parallel-downloads", &wanted.parallel_downloads, "The number of parallel downloads must be a whole number"}}) {
    // The first refusal stops the later checks, so its message is the one shown. The key must be
    // known to exist before the constant object is indexed.
    if (!saved || !settings.contains(key)) continue;
    // 512 passes, while 512.5, 512.0 and "512" are refused.
    if (!settings[key].is_number_integer()) {
      saved = fail(what, ErrorKind::Invalid);
    } else {
      *field = settings[key].get<std::int64_t>();
    }
  }
  if (saved && settings.contains("channel")) {
    if (settings["channel"].is_string()) {
      wanted.channel = settings["channel"].get<std::string>();
    } else {
      saved = fail("The release channel must be a channel's name", ErrorKind::Invalid);
    }
  }
  if (saved && settings.contains("share-statistics")) {
    if (settings["share-statistics"].is_boolean()) {
      wanted.share_statistics = settings["share-statistics"].get<bool>();
    } else {
      saved = fail("Sharing statistics is on or off", ErrorKind::Invalid);
    }
  }
  // A refusal by the store joins the type errors above, so both end in the same dialog and return.
  if (saved) saved = m_store.SaveDownloadSettings(wanted);
  if (!saved) {
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", saved.error().text());
    return saved;
  }
  log::info("Download settings saved")
      .num("download-speed-limit", wanted.speed_limit_kib)
      .num("parallel-downloads", wanted.parallel_downloads)
      .str("channel", wanted.channel)
      .boolean("share-statistics", wanted.share_statistics);
  return {};
}

Result<void> App::SaveConfiguration(const config::Config& record) {
  const config::Config copy = record;
  // The key goes into a request header; a line break there would add headers of the page's
  // choosing to every request.
  if (copy.secret_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    const std::string text = "The API key must not contain line breaks or NUL characters";
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", text);
    return fail(text, ErrorKind::Invalid);
  }
  std::error_code ec;
  auto status = std::filesystem::status(pathFromText(copy.game_folder), ec);
  if (copy.game_folder.empty() || status.type() == std::filesystem::file_type::not_found) {
    // A folder chosen for a game not installed yet need not be made by hand first.
    bool made = false;
    // An empty folder name or a missing window skips the question and falls through to the refusal
    // below.
    if (!copy.game_folder.empty() && context() != nullptr) {
      shell::Shell* ctx = context();
      auto answer = ctx->MessageDialog({.kind = shell::DialogKind::Question,
                                        .title = "Create the game folder?",
                                        .message = "The game folder " + copy.game_folder +
                                                   " does not exist yet. Create it and save the settings?",
                                        .default_button = "Yes"});
      // Only a clear "Yes" creates anything; a failed dialog counts as a no, the reverse of the
      // changelog question.
      if (answer && *answer == "Yes") {
        if (auto created = platform::makeDirectories(pathFromText(copy.game_folder), 0755); !created) {
          (void)dialog(shell::DialogKind::Error, "Error saving configuration", created.error().text());
          return fail(created.error());
        }
        log::info("Created game folder at " + copy.game_folder);
        made = true;
      }
    }
    if (!made) {
      const std::string text = "Game folder does not exist at " + copy.game_folder;
      (void)dialog(shell::DialogKind::Error, "Error saving configuration", text);
      return fail(text, ErrorKind::NotFound);
    }
  }
  // Comes after the folder step, so a folder just created remains even if this save fails.
  if (auto saved = m_store.Save(copy); !saved) {
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", saved.error().text());
    return saved;
  }
  return {};
}

std::string App::SelectDirectory() {
  shell::Shell* ctx = context();
  Result<std::string> chosen =
      ctx ? ctx->OpenDirectoryDialog("Select a folder") : fail("no window to show a picker in");
  if (!chosen) {
    // Without a window the dialog below fails too, leaving this log entry as the only trace of the
    // failure.
    log::error("Error selecting directory").err(chosen.error());
    (void)dialog(shell::DialogKind::Error, "Error selecting directory",
                 "Error: " + chosen.error().text());
    return "";
  }
  return *chosen;
}

}  // namespace orvo
