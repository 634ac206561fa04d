// update-helper: puts a downloaded launcher update in place and starts the launcher again.
//   update-helper "<launcher folder>" <launcher process id>
// For the Windows setup it also answers, without touching the update machinery:
//   update-helper --launcher-running <launcher folder>
//       exit status 3 while a launcher of that folder runs (its lock file names a live process), 0 otherwise
//   update-helper --uninstall <launcher folder> [--remove-game] [--remove-settings]
//       takes the files launcher updates added to the folder, and on request the game (exactly
//       the files its version.json names) and the settings; 3 while the launcher runs
// It runs from the temporary folder that holds the new files, and acts only on a hand-off the
// launcher of that folder recorded for it (exit status 2 otherwise, with nothing of the release
// put in place and no folder removed); a swap that an earlier helper left half done is undone
// first. It waits for the launcher to end, moves the files the release replaces aside and puts
// the new ones in place (undoing every step if one fails), then starts the new launcher on
// trial: a launcher that ends twice before it is up gets the previous files back, and the
// previous launcher is started instead. What it did goes to update-helper.log beside the
// launcher.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/path_text.h"
#include "client/config/config.h"
#include "client/lock/lock_file.h"
#include "client/lock/process.h"
#include "base/logging/log.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "base/platform/handoff.h"
#include "client/update/launcher_swap.h"
#include "client/update/uninstall.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);
// How long a new launcher has to come up. Longer than any start that works, on a slow disk with
// a scanner looking at every new file; a launcher still starting after it is left alone.
constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr int kStartsOnTrial = 2;

enum class Start { Up, Ended, StillStarting, NotStarted };

// Starts the launcher and, with `watch`, waits until it says it is up, ends, or the time is spent.
Start startLauncher(const fs::path& launcher, const fs::path& folder, const std::vector<std::string>& args,
                    const fs::path& source, bool watch) {
  // The helper cannot remove its own running executable on Windows: the launcher it starts
  // removes the update's folder once the helper has ended.
  auto started = platform::startDetached(launcher, args, {{platform::kUpdateLeftoverVariable, pathText(source)}});
  if (!started) {
    log::error("Could not start the launcher again").err(started.error());
    return Start::NotStarted;
  }
  if (!watch) return Start::StillStarting;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    if (launcher_swap::healthyReported(folder)) return Start::Up;
    if (!started->running()) {
      // It may have said so just before it ended.
      return launcher_swap::healthyReported(folder) ? Start::Up : Start::Ended;
    }
    if (std::chrono::steady_clock::now() > deadline) return Start::StillStarting;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A launcher install: its program is there, or a swap of it that was cut off halfway.
bool isLauncherInstall(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / platform::executableName("orvo-updater-client"), ec) ||
         fs::exists(folder / fs::path(launcher_swap::kStateFolder) / "journal", ec);
}

// Why the helper may not act on the launcher install `target` from `source` for the launcher
// `pid`, if it may not: the two folders must lie apart, and the launcher must have named this
// folder and process.
std::optional<Error> refuseUnlessHandedOver(const fs::path& target, const fs::path& source, std::int64_t pid) {
  std::error_code ec;
  // What a helper killed earlier left half done is undone first, whoever started this one.
  if (auto undone = launcher_swap::recoverInterrupted(target); !undone) {
    log::error("Could not put back the launcher of an update that was cut off").err(undone.error());
  }
  const fs::path from = fs::weakly_canonical(source, ec);
  const fs::path into = fs::weakly_canonical(target, ec);
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    auto [end, at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
  };
  if (ec || inside(from, into) || inside(into, from)) {
    return Error("the update's folder " + pathText(source) + " and the launcher's folder " + pathText(target) +
                 " must lie apart");
  }
  if (!launcher_swap::handedOver(target, source, pid)) {
    return Error("the launcher in " + pathText(target) + " did not hand its update in " + pathText(source) +
                 " over for process " + std::to_string(pid));
  }
  return std::nullopt;
}

void discard(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

constexpr int kLauncherRunning = 3;

bool launcherRunning(const fs::path& folder) {
  auto running = lock::LockFile(folder / "client-update.lock").IsAnotherInstanceRunning();
  return running && *running;
}

void report(const char* what, const uninstall::Outcome& outcome) {
  for (const auto& removed : outcome.removed) std::printf("%s: removed %s\n", what, genericPathText(removed).c_str());
  for (const auto& kept : outcome.kept) std::printf("%s: kept, %s\n", what, kept.c_str());
}

// The uninstall's share of the work; the setup's uninstaller removes its own files afterwards.
int uninstallFrom(const fs::path& folder, bool game, bool settings) {
  if (launcherRunning(folder)) {
    std::fprintf(stderr, "update-helper: the launcher in %s is running; close it first\n", pathText(folder).c_str());
    return kLauncherRunning;
  }
  std::vector<fs::path> self;
  if (auto exe = platform::executablePath()) self.push_back(*exe);
  report("launcher", uninstall::removeLauncherUpdates(folder, self));
  if (!game && !settings) return 0;

  auto protector = config::makePlatformProtector(config::userSecretFolder());
  auto store = config::ConfigStore::create({.executable_dir = folder,
                                            .settings_base = config::settingsBaseFromEnvironment(),
                                            .protector = protector.get()});
  fs::path game_folder = pathFromText(store->GetConfig().game_folder);
  // A relative game folder is the launcher's own, started from its folder by its shortcut.
  if (game_folder.is_relative()) game_folder = folder / game_folder;
  int status = 0;
  if (game) {
    if (auto removed = uninstall::removeGame(game_folder)) {
      report("game", *removed);
    } else if (removed.error().kind() == ErrorKind::NotFound) {
      std::printf("game: no installed game in %s\n", pathText(game_folder).c_str());
    } else {
      std::fprintf(stderr, "update-helper: the game stays: %s\n", removed.error().text().c_str());
      status = 1;
    }
  }
  if (settings) report("settings", uninstall::removeSettings(store->settingsFolder(), store->foundFile(), game_folder));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() == 2 && args[0] == "--launcher-running") {
    return launcherRunning(pathFromText(args[1])) ? kLauncherRunning : 0;
  }
  if (args.size() >= 2 && args[0] == "--uninstall") {
    bool game = false, settings = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--remove-game") {
        game = true;
      } else if (args[i] == "--remove-settings") {
        settings = true;
      } else {
        std::fprintf(stderr, "update-helper: unknown option %s\n", args[i].c_str());
        return 2;
      }
    }
    return uninstallFrom(pathFromText(args[1]), game, settings);
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: update-helper \"LAUNCHER_FOLDER\" LAUNCHER_PID\n");
    return 2;
  }
  std::string folder_arg = args[0];
  // The launcher passes its folder between double quotes, as the Windows hand-off delivers it.
  if (folder_arg.size() >= 2 && folder_arg.front() == '"' && folder_arg.back() == '"') {
    folder_arg = folder_arg.substr(1, folder_arg.size() - 2);
  }
  const fs::path target = pathFromText(folder_arg);
  const std::int64_t pid = std::atoll(args[1].c_str());
  // Not even its log goes into a folder that is not a launcher's.
  if (!isLauncherInstall(target)) {
    std::fprintf(stderr, "update-helper: %s is not a launcher install; nothing changed\n", pathText(target).c_str());
    return 2;
  }
  if (auto sink = log::openFileSink(pathText(target / "update-helper.log"))) {
    log::setDestination(*sink, log::Format::Json);
  }
  auto self = platform::executablePath();
  if (!self) {
    log::error("Cannot find the update's folder").err(self.error());
    return 1;
  }
  const fs::path source = self->parent_path();
  log::info("Update helper started").str("folder", pathText(target)).str("path", pathText(source)).num("pid", pid);
  // Only a launcher's own hand-off is acted on: a helper started by hand, or with arguments that
  // name anything but the install it was made for, changes and removes nothing.
  if (auto refused = refuseUnlessHandedOver(target, source, pid)) {
    log::error("Not started by the launcher for this update; leaving every file as it is").err(*refused);
    std::fprintf(stderr, "update-helper: %s\n", refused->text().c_str());
    return 2;
  }

  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  if (lock::isProcessRunning(pid)) log::info("Waiting for the launcher to end").num("pid", pid);
  while (lock::isProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      log::error("The launcher did not end; leaving its files as they are").num("pid", pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  launcher_swap::forgetHandoff(target);
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(source));
  }
  // Name order, so that what a failure leaves to roll back does not depend on the file system.
  std::sort(files.begin(), files.end());

  std::optional<Error> failure;
  // A file that would land outside the launcher's folder, or in the update's own state, stops
  // the update before anything changes.
  for (const auto& rel : files) {
    if (!rel.empty() && *rel.begin() == fs::path(launcher_swap::kStateFolder)) {
      failure = Error("refusing to write " + genericPathText(rel) + ": the update keeps its own files there",
                      ErrorKind::Invalid);
    } else if (auto r = platform::checkBeneath(target, rel); !r) {
      failure = r.error();
    }
    if (failure) break;
  }
  std::optional<launcher_swap::Swap> swap;
  if (!failure) {
    auto installed = launcher_swap::install(source, files, target);
    if (installed) {
      swap = std::move(*installed);
    } else {
      failure = installed.error();
    }
  }

  const fs::path launcher = target / platform::executableName("orvo-updater-client");
  if (failure) {
    log::error("Update failed, restoring the previous launcher").err(*failure);
    if (startLauncher(launcher, target, {}, source, false) != Start::NotStarted) {
      log::info("Started the previous launcher again");
    }
    discard(source);
    return 1;
  }

  if (auto trial = launcher_swap::beginTrial(target, lock::currentPid()); !trial) {
    log::warn("Cannot watch the new launcher's start; it stays whatever happens").err(trial.error());
  }
  for (int attempt = 1; attempt <= kStartsOnTrial; ++attempt) {
    const Start start = startLauncher(launcher, target, {"--updated-show-changelog"}, source, true);
    if (start == Start::Up || start == Start::StillStarting) {
      if (start == Start::Up) {
        log::info("Started the updated launcher");
        discard(swap->aside);
        launcher_swap::keep(target);
        launcher_swap::endTrial(target);
      } else {
        // Not killed: the player may be looking at it. Its trial ends with the helper; the
        // previous files go with the next start that comes up.
        log::warn("The updated launcher is still starting; leaving it").num("waitedSeconds", kStartLimit.count());
      }
      discard(source);
      return 0;
    }
    log::error("The updated launcher ended before it was up").num("start", attempt).num("of", kStartsOnTrial);
  }

  log::error("Restoring the previous launcher, as the updated one does not start");
  launcher_swap::endTrial(target);
  if (auto back = launcher_swap::rollBack(target, *swap); !back) {
    log::error("Could not restore the previous launcher completely").err(back.error());
  }
  launcher_swap::noteRolledBack(target);
  if (startLauncher(launcher, target, {}, source, false) != Start::NotStarted) {
    log::info("Started the previous launcher again");
  }
  discard(source);
  return 1;
}
