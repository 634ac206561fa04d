// The launcher's entry: the start-up order is spelled out here, once.

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/platform/installed_apps_entry.h"
#include "base/platform/process.h"
#include "client/app.h"
#include "client/bindings.h"
#include "client/build_info.h"
#include "client/command_line.h"
#include "client/config/config.h"
#include "client/game/launcher.h"
#include "client/health/health_reporter.h"
#include "client/lock/lock_file.h"
#include "client/logging/setup.h"
#include "client/shell/app_window_shell.h"
#include "client/shell/browser_shell.h"
#include "client/shell/session_end.h"
#include "client/shell/window_shell.h"
#include "client/update/launcher_swap.h"
#include "client/update/updater.h"
#include "trusted_root.h"

using namespace orvo;

namespace {

// Where the page address goes besides the browser: a launcher started by the update helper, or
// a test, reads it from the file that its environment names.
void tellAddress(const std::string& address) {
  // The log keeps the port, never the per-run secret that follows it.
  const auto secret_at = address.find('/', address.find("//") + 2);
  log::info("Serving the launcher's pages").str("address", address.substr(0, secret_at + 1));
  if (auto file = platform::environment("ORVO_BROWSER_ADDRESS_FILE"); !file.empty()) {
    (void)platform::writeFileAtomic(pathFromText(file), address + "\n", 0600);
  }
}

void printAddress(const std::string& address) {
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
}

// The shell: with --browser (or no display) the pages are served and their address printed;
// otherwise the embedded window where it loads, else the app-mode window of an installed
// browser, else the default browser (Windows) or the printed address.
std::unique_ptr<shell::ShellHost> makeShell(bool serve_only, const config::ConfigStore& store) {
  if (serve_only) {
    return shell::BrowserShell::create({.on_listening = [](const std::string& address) {
      printAddress(address);
      tellAddress(address);
    }});
  }
  // ORVO_WINDOW=app skips the embedded window: for machines where it misbehaves, and for tests.
  if (platform::environment("ORVO_WINDOW") != "app") {
    auto window = shell::makeWindowShell();
    if (window) return std::move(*window);
    log::info("Using a browser window instead of the embedded one").err(window.error());
  }
  const auto system = shell::thisSystem();
  auto browser = shell::chooseBrowser(system, shell::installFacts());
  if (!browser) log::warn("No Chromium-family browser was found for the launcher's window");
  return shell::makeAppWindowShell({
      .browser = std::move(browser),
      .profile_folder = store.settingsFolder() / "browser-window",
      .without_app_window = system == shell::BrowserSystem::Windows
                                ? shell::WithoutAppWindow::OpenDefaultBrowser
                                : shell::WithoutAppWindow::PrintAddress,
      .on_listening = tellAddress,
      .print_address = printAddress,
  });
}

}  // namespace

// The version this executable was built as, where the update service's publish looks for it: a
// launcher release whose executable says another version would be offered again after every
// self-update.
[[gnu::used]] static const char kVersionMark[] = "ORVO-LAUNCHER-VERSION=" ORVO_VERSION "\n";

int main(int argc, char** argv) {
  const auto process_start = std::chrono::steady_clock::now();
  platform::prepareStandardStreams();
  // 1. Settings store: it fixes the executable directory that everything else lies beside.
  auto exe = platform::executablePath();
  if (!exe) log::fatal("Error getting path of current executable").err(exe.error());
  const std::filesystem::path exe_dir = exe->parent_path();
  auto protector = config::makePlatformProtector(config::userSecretFolder());
  // A launcher whose folder belongs to a package manager (or that the player cannot write) keeps
  // its lock file and default log in its settings folder.
  const bool managed = launcherFilesManaged(exe_dir);
  auto store = config::ConfigStore::create({
      .executable_dir = exe_dir,
      .settings_base = config::settingsBaseFromEnvironment(),
      .default_server = ORVO_DEFAULT_SERVER,
      .default_websocket_server = ORVO_DEFAULT_WEBSOCKET_SERVER,
      .protector = protector.get(),
      .log_in_settings_folder = managed,
  });

  // 2. Lock file path.
  const std::filesystem::path runtime_dir = managed ? store->settingsFolder() : exe_dir;
  if (managed) (void)platform::makeDirectories(runtime_dir, 0700);
  lock::LockFile lock_file(runtime_dir / "client-update.lock");
  StartNotices start_notices;

  // 3. Application state.
  const std::string arch_tag = build::serviceArchTag(build::kArchName);

  // 4. Entry.
  const std::string version = build::launcherVersion(ORVO_VERSION);
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  const std::string program = pathText(exe->filename());
  auto command_line = parseCommandLine(args);
  if (!command_line) {
    std::fprintf(stderr, "%s\n%s", command_line.error().text().c_str(), usageText(program).c_str());
    return 2;
  }
  if (command_line->help) {
    std::fputs(usageText(program).c_str(), stdout);
    return 0;
  }
  if (auto r = log::setupLogging(*store); !r) {
    std::printf("Error setting up logging: %s\n", r.error().text().c_str());
    return 0;
  }
  if (platform::runningElevated()) log::warn(kElevatedWarning);

  if (command_line->updated_show_changelog) {
    // Started by the helper after a self-update: the list of installed apps shows this version.
    if (auto entry = platform::refreshInstalledAppsEntry(exe_dir, version); !entry) {
      log::warn("Could not bring the installed apps entry up to date").err(entry.error());
    } else if (*entry) {
      log::info("Brought the installed apps entry up to date").str("version", version);
    }
  }

  std::vector<std::string> start_warnings;
  const bool rolled_back = launcher_swap::takeRolledBack(exe_dir);
  if (rolled_back) {
    log::warn("The last launcher update did not start; this is the previous version");
    start_warnings.emplace_back(kRolledBackWarning);
  }
  App app(*store, lock_file,
          {.show_changelog = command_line->updated_show_changelog, .start_warnings = std::move(start_warnings),
           .notices = &start_notices});
  const net::HttpLimits http_limits{.ca_file = platform::environment("ORVO_CA_FILE")};
  const net::Platform service_platform{.os = std::string(build::kOsTag), .arch = arch_tag};
  health::HealthReporter statistics(
      {.store = store.get(), .http = http_limits, .folder = store->settingsFolder()});
  statistics.settleSelfUpdate(version, rolled_back);
  // The installed game's version, for its runs' statistics; set once the updater exists.
  std::function<std::string()> game_version;
  std::unique_ptr<CrashReporter> crash_reporter;
  // Game runs outlive nothing but the process: their tasks may still report when main ends.
  auto* supervisor = new GameSupervisor({
      .store = store.get(),
      .emit_ready =
          [&app](bool ready) {
            if (shell::Shell* ctx = app.context()) ctx->EmitEvent("GameIsReady", ready);
          },
      .on_error_exit = [&crash_reporter] { crash_reporter->sendCrashReport(); },
      .on_end =
          [&statistics, &game_version](bool exited, long code, double seconds) {
            const std::string played = game_version ? game_version() : std::string();
            if (played.empty()) return;  // a game the launcher did not install
            statistics.report(health::sessionEvent(played, exited, code, seconds));
          },
  });
  crash_reporter = std::make_unique<CrashReporter>(CrashReporterOptions{
      .store = store.get(),
      .shell = [&app] { return app.context(); },
      .version = version,
      .platform_name = std::string(build::kArchName),
      .platform = service_platform,
      .http = http_limits,
      .game_log = &supervisor->gameLog(),
      .process_start = process_start,
  });
  auto updater = Updater::NewUpdater({
      .store = store.get(),
      .version = version,
      .platform = service_platform,
      .http = http_limits,
      .executable_dir = exe_dir,
      .game_running = [supervisor] { return supervisor->running(); },
      .update_public_key = ORVO_UPDATE_PUBLIC_KEY,
      .trusted_root = kTrustedRoot,
      .lock = &lock_file,
      .exit_process = [](int status) { std::_Exit(status); },
      .notices = &start_notices,
      .files_managed = managed,
      .report_health = [&statistics](models::HealthEvent e) { statistics.report(std::move(e)); },
      .self_update_starting =
          [&statistics](const std::string& from, const std::string& to) {
            statistics.selfUpdateStarting(from, to);
          },
  });
  game_version = [u = updater.get()] { return u->GetLocalVersionString(kGameTarget); };

  shell::Bridge bridge;
  bindApp(bridge, app);
  bindGame(bridge, *supervisor);
  bindUpdater(bridge, *updater);

  std::atomic<bool> window_started{false};
  std::atomic<bool> shut_down{false};
  shell::WindowOptions window{
      .title = "Orvo Updater Client",
      .width = 1024,
      .height = 768,
      .background = {27, 38, 54, 255},
      .on_startup =
          [&](shell::Shell& ctx) {
            log::debug("OnStartup called");
            window_started = true;
            // Up far enough to count: an update helper waiting on this build's first start may
            // stop waiting, and files an earlier update moved aside may go.
            launcher_swap::reportHealthyStart(exe_dir);
            app.Startup(&ctx, version);
            updater->Startup(&ctx);
          },
      .on_dom_ready =
          [&](shell::Shell&) {
            log::debug("OnDomReady called");
            app.DomReady();
          },
      .on_shutdown =
          [&] {
            log::debug("OnShutdown called");
            (void)lock_file.Unlock();
            shut_down = true;
          },
      .bridge = &bridge,
  };

  // Before anything is shown or served: a second launcher must not answer on an address of its own.
  const bool browser = command_line->browser || !shell::displayAvailable();
  const InstanceClaim claim = app.ClaimInstance(version);
  if (claim == InstanceClaim::AnotherRunning && browser) {
    // No page is there to show the dialog in; the one who started it reads this.
    std::fprintf(stderr, "%s\n", kAlreadyRunningMessage);
    std::fflush(nullptr);
    std::_Exit(1);
  }

  auto host = makeShell(browser, *store);
  shell::onSessionEnd([&host, &shut_down] {
    host->Quit();
    // The system ends the process once this returns: the hook must have run by then.
    for (int i = 0; i < 500 && !shut_down; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  if (auto r = host->run(window); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().text().c_str());
    // The lock was taken before the shell ran; a window that never opened leaves none behind.
    if (!window_started && claim != InstanceClaim::AnotherRunning) (void)lock_file.Unlock();
  }
  bridge.waitIdle(std::chrono::seconds(2));
  // Hooks, page calls and game-run tasks may still be finishing on their own threads; the
  // process ends here without tearing down what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}
