#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/path_text.h"
#include "client/update/launcher_swap.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A launcher's folder and an update's folder side by side in a temporary root, the update holding
// the real helper; with `fake_launcher`, the launcher's folder holds a program that can be
// started again. Tests add the rest of each.
struct HelperFolders {
  explicit HelperFolders(bool fake_launcher, const fs::path& launcher_at = "launcher",
                         const fs::path& update_at = "update")
      : launcher(root.path() / launcher_at), update(root.path() / update_at) {
    fs::create_directories(launcher);
    fs::create_directories(update);
    fs::copy_file(ORVO_HELPER_EXE, update / helper_name);
    if (fake_launcher) fs::copy_file(ORVO_FAKE_LAUNCHER, launcher / launcher_name);
  }
  // The plainest release: data.txt, "old" in the launcher's folder, becomes "new", and the
  // release's launcher is `program`.
  void dataRelease(const fs::path& program) const {
    test::writeText(launcher / "data.txt", "old");
    fs::copy_file(program, update / launcher_name);
    test::writeText(update / "data.txt", "new");
  }
  test::TempDir root;
  fs::path launcher, update;
  const std::string launcher_name = test::programName("orvo-updater-client");
  const std::string helper_name = test::programName("update-helper");
};

// Runs the real helper from `update` on `launcher`, as the launcher hands over: its folder
// between quotes, and the number of a process that has ended.
test::ProcessResult runHelper(const fs::path& update, const fs::path& launcher) {
  const std::int64_t pid = test::endedProcessId();
  EXPECT_TRUE(launcher_swap::recordHandoff(launcher, update, pid));
  return test::runProcess({.args = {pathText(update / test::programName("update-helper")),
                                    "\"" + pathText(launcher) + "\"", std::to_string(pid)}});
}

// The arguments (and leftover folder) the fake launcher was started again with.
std::vector<std::string> startedWith(const fs::path& launcher) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(launcher / "started.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(launcher / "started.txt")) << "the launcher was not started again";
  std::vector<std::string> lines;
  std::istringstream started(test::readText(launcher / "started.txt"));
  for (std::string line; std::getline(started, line);) lines.push_back(line);
  return lines;
}

// What stays of the update's state beside the launcher: the record of the release's files only.
std::vector<std::string> stateLeft(const fs::path& launcher) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(launcher / ".orvo-update", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(pathText(it->path().filename()));
  }
  return names;
}

std::vector<nlohmann::json> helperLog(const fs::path& launcher) {
  std::vector<nlohmann::json> events;
  std::istringstream log(test::readText(launcher / "update-helper.log"));
  for (std::string line; std::getline(log, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

std::vector<std::string> messages(const fs::path& launcher) {
  std::vector<std::string> texts;
  for (const auto& e : helperLog(launcher)) texts.push_back(e["message"]);
  return texts;
}

// The helper gave the release up: it ended with a failure, the previous launcher is back and was
// started without the changelog flag, and the release's new files ("added.txt", the helper) are
// gone.
void expectPreviousLauncherBack(const HelperFolders& f, const test::ProcessResult& run) {
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(startedWith(f.launcher), ElementsAre("leftover=" + pathText(f.update)));
  EXPECT_EQ(test::readText(f.launcher / f.launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
  EXPECT_FALSE(fs::exists(f.launcher / "added.txt"));
  EXPECT_FALSE(fs::exists(f.launcher / f.helper_name));
}

// The real update helper puts a release in place in a launcher folder named in Cyrillic and CJK,
// restarts the launcher there and logs beside it: every name goes through the helper's
// arguments, its file calls and its log as UTF-8 inside and UTF-16 at Windows' calls.
TEST(UpdateHelperTest, ReplacesALauncherInAUnicodeFolderAndStartsItAgain) {
  const HelperFolders f(false, pathFromText("\u041b\u0430\u0443\u043d\u0447\u0435\u0440 \u542f\u52a8\u5668"),
                        pathFromText("\u043e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435"));
  const auto& [launcher, update, launcher_name] = std::tie(f.launcher, f.update, f.launcher_name);
  test::writeText(launcher / launcher_name, "old launcher");
  test::writeText(launcher / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt"), "old data");
  test::writeText(launcher / "kept.txt", "not in the release");
  fs::copy_file(ORVO_FAKE_LAUNCHER, update / launcher_name);
  test::writeText(update / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt"), "new data");

  auto run = runHelper(update, launcher);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(startedWith(launcher), ElementsAre("--updated-show-changelog", "leftover=" + pathText(update)));

  EXPECT_EQ(test::readText(launcher / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt")), "new data");
  EXPECT_EQ(test::readText(launcher / launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
  EXPECT_EQ(test::readText(launcher / "kept.txt"), "not in the release");
  // The previous files, moved aside, went once the new launcher was up.
  EXPECT_THAT(stateLeft(launcher), ElementsAre("release-files"));
  // What the release put there is on record for an uninstall.
  EXPECT_THAT(launcher_swap::releaseFiles(launcher), ::testing::Contains(fs::path("data") / pathFromText("\u0444\u0430\u0439\u043b.txt")));
  const auto events = helperLog(launcher);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["message"], "Update helper started");
  EXPECT_EQ(events.front()["folder"], pathText(launcher));
  std::vector<std::string> replaced;
  for (const auto& e : events) {
    if (e["message"] == "Replaced file") replaced.push_back(e["file"]);
  }
  // Name order; the helper comes along, for the next update.
  EXPECT_THAT(replaced, ElementsAre("data/\u0444\u0430\u0439\u043b.txt", launcher_name,
                                    test::programName("update-helper")));
  EXPECT_EQ(events.back()["message"], "Started the updated launcher");
}

// A link in the launcher's folder that leads out of it stops the update before any file changes:
// the previous launcher starts again as it was.
TEST(UpdateHelperTest, ALinkOutOfTheLauncherFolderStopsTheUpdateBeforeAnyChange) {
  const HelperFolders f(true);
  const auto& [root, launcher, update, launcher_name] = std::tie(f.root, f.launcher, f.update, f.launcher_name);
  fs::create_directories(root.path() / "outside");
  test::makeFolderLink(root.path() / "outside", launcher / "plugins");
  test::writeText(update / launcher_name, "new launcher");
  test::writeText(update / "plugins" / "evil.dll", "new plugin");

  auto run = runHelper(update, launcher);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(startedWith(launcher), ElementsAre("leftover=" + pathText(update)));
  EXPECT_EQ(test::readText(launcher / launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
  EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
  bool reported = false;
  for (const auto& e : helperLog(launcher)) {
    EXPECT_NE(e["message"], "Replaced file");
    if (e["message"] == "Update failed, restoring the previous launcher") {
      reported = true;
      EXPECT_THAT(e["error"].get<std::string>(), HasSubstr("refusing to write plugins/evil.dll"));
    }
  }
  EXPECT_TRUE(reported);
}

// A file that cannot be written halfway through (a folder stands in its place) rolls back every
// step before it, in name order: replaced files get their old bytes, files new in the release are
// removed, and the previous launcher starts again without the changelog flag.
TEST(UpdateHelperTest, AFailureHalfwayPutsBackWhatWasReplacedAndRemovesWhatWasNew) {
  const HelperFolders f(true);
  const auto& [launcher, update, launcher_name, helper_name] =
      std::tie(f.launcher, f.update, f.launcher_name, f.helper_name);
  test::writeText(launcher / "CHANGELOG.md", "old notes");
  test::writeText(launcher / "zz-assets" / "keep", "kept");
  test::writeText(update / launcher_name, "new launcher");
  test::writeText(update / "CHANGELOG.md", "new notes");
  test::writeText(update / "added.txt", "new in the release");
  test::writeText(update / "zz-assets", "cannot replace a folder");

  expectPreviousLauncherBack(f, runHelper(update, launcher));
  EXPECT_EQ(test::readText(launcher / "CHANGELOG.md"), "old notes");
  EXPECT_EQ(test::readText(launcher / "zz-assets" / "keep"), "kept");
  // What the undo moved aside went with the previous launcher's start.
  EXPECT_THAT(stateLeft(launcher), ElementsAre("release-files"));
  std::vector<std::string> steps;
  for (const auto& e : helperLog(launcher)) {
    if (e["message"] == "Replaced file") steps.push_back(e["file"]);
    if (e["message"] == "Update failed, restoring the previous launcher") steps.push_back("failed");
  }
  EXPECT_THAT(steps, ElementsAre("CHANGELOG.md", "added.txt", launcher_name, helper_name, "failed"));
}

// The helper touches nothing while the launcher that started it still runs.
TEST(UpdateHelperTest, WaitsForTheOldLauncherToEndBeforeReplacingAnything) {
  const HelperFolders f(true);
  const auto& [launcher, update] = std::tie(f.launcher, f.update);
  f.dataRelease(ORVO_FAKE_LAUNCHER);

  auto old_launcher = std::make_unique<test::IdleProcess>();
  test::ProcessResult run;
  ASSERT_TRUE(launcher_swap::recordHandoff(launcher, update, old_launcher->id()));
  std::thread helper([&] {
    run = test::runProcess({.args = {pathText(update / f.helper_name), pathText(launcher),
                                     std::to_string(old_launcher->id())}});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waiting = [&] {
    auto said = fs::exists(launcher / "update-helper.log") ? messages(launcher) : std::vector<std::string>{};
    return std::find(said.begin(), said.end(), "Waiting for the launcher to end") != said.end();
  };
  while (!waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting());
  // Several of its polls pass while the launcher still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(test::readText(launcher / "data.txt"), "old");
  EXPECT_FALSE(fs::exists(launcher / "started.txt"));
  old_launcher.reset();
  helper.join();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::readText(launcher / "data.txt"), "new");
  EXPECT_THAT(startedWith(launcher), ElementsAre("--updated-show-changelog", "leftover=" + pathText(update)));
}

#ifdef _WIN32
// A scanner that holds the launcher's program as the helper moves it aside: the helper waits for
// it and the update completes.
TEST(UpdateHelperTest, ALauncherFileHeldForAMomentIsWaitedFor) {
  const HelperFolders f(true);
  const auto& [launcher, update] = std::tie(f.launcher, f.update);
  f.dataRelease(ORVO_FAKE_LAUNCHER);
  auto holder = test::holdFile(ORVO_HOLD_FILE, launcher / "data.txt", 3000);

  auto run = runHelper(update, launcher);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::readText(launcher / "data.txt"), "new");
  EXPECT_THAT(startedWith(launcher), ElementsAre("--updated-show-changelog", "leftover=" + pathText(update)));
  holder.wait();
}
#endif

// A release whose launcher ends before it is up is started twice, then rolled back: the previous
// files return, the previous launcher starts without the changelog flag, and its start removes
// what the swaps moved aside.
TEST(UpdateHelperTest, ALauncherBuildThatEndsAtStartIsRolledBackByItsSecondFailedStart) {
  const HelperFolders f(true);
  const auto& [launcher, update] = std::tie(f.launcher, f.update);
  f.dataRelease(ORVO_BROKEN_LAUNCHER);
  test::writeText(update / "added.txt", "new in the release");

  expectPreviousLauncherBack(f, runHelper(update, launcher));
  EXPECT_EQ(test::readText(launcher / "data.txt"), "old");
  // The previous launcher hears of it once, and nothing else stays behind.
  EXPECT_TRUE(launcher_swap::takeRolledBack(launcher));
  EXPECT_FALSE(launcher_swap::takeRolledBack(launcher));
  EXPECT_THAT(stateLeft(launcher), ElementsAre("release-files"));
  std::vector<std::string> steps;
  for (const auto& e : helperLog(launcher)) {
    const std::string message = e["message"];
    if (message == "The updated launcher ended before it was up") {
      steps.push_back("ended " + std::to_string(e["start"].get<int>()));
    } else if (message.starts_with("Restoring") || message.starts_with("Started")) {
      steps.push_back(message);
    }
  }
  EXPECT_THAT(steps, ElementsAre("ended 1", "ended 2", "Restoring the previous launcher, as the updated one does not start",
                                 "Started the previous launcher again"));
}

// A launcher that cannot be started at all counts as one that does not come up: the release is
// rolled back, and each failed start is logged.
TEST(UpdateHelperTest, ALauncherThatCannotBeStartedIsRolledBackAndReported) {
  const HelperFolders f(false);
  const auto& [launcher, update] = std::tie(f.launcher, f.update);
  test::writeText(launcher / f.launcher_name, "not a program");
  test::writeText(update / "data.txt", "new");

  auto run = runHelper(update, launcher);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(fs::exists(launcher / "data.txt"));
  auto said = messages(launcher);
  EXPECT_EQ(std::count(said.begin(), said.end(), "Could not start the launcher again"), 3);
  EXPECT_THAT(said, ::testing::Contains("Restoring the previous launcher, as the updated one does not start"));
  EXPECT_THAT(said, ::testing::Not(::testing::Contains("Started the updated launcher")));
}

// A helper run by hand, or with arguments that are not its launcher's hand-off, changes nothing
// and removes nothing: not the launcher's folder, not its own, not a folder it was pointed at.
TEST(UpdateHelperTest, AHelperNotHandedAnUpdateByItsLauncherChangesAndRemovesNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(const HelperFolders&)> target;  // the folder argument
    std::function<void(const HelperFolders&)> handoff;     // what the launcher recorded, if anything
  } cases[] = {
      {"its own folder", [](const HelperFolders& f) { return f.update; }, {}},
      {"a folder that is no launcher's", [](const HelperFolders& f) { return f.root.path() / "other"; }, {}},
      {"the working folder", [](const HelperFolders&) { return fs::path("."); }, {}},
      {"a folder that does not exist", [](const HelperFolders& f) { return f.root.path() / "missing"; }, {}},
      {"a launcher install that handed nothing over", [](const HelperFolders& f) { return f.launcher; }, {}},
      {"a launcher that handed another folder over", [](const HelperFolders& f) { return f.launcher; },
       [](const HelperFolders& f) { ASSERT_TRUE(launcher_swap::recordHandoff(f.launcher, f.root.path() / "other", 1)); }},
      {"the launcher's own folder as the update's", [](const HelperFolders& f) { return f.launcher; },
       [](const HelperFolders& f) {
         fs::copy_file(ORVO_HELPER_EXE, f.launcher / f.helper_name);
         ASSERT_TRUE(launcher_swap::recordHandoff(f.launcher, f.launcher, 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperFolders f(true);
    f.dataRelease(ORVO_FAKE_LAUNCHER);
    test::writeText(f.root.path() / "other" / "precious.txt", "keep");
    if (c.handoff) c.handoff(f);
    const bool from_launcher_folder = fs::exists(f.launcher / f.helper_name);
    const fs::path helper = (from_launcher_folder ? f.launcher : f.update) / f.helper_name;
    auto run = test::runProcess({.args = {pathText(helper), "\"" + pathText(c.target(f)) + "\"", "1"}});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(test::readText(f.launcher / "data.txt"), "old");
    EXPECT_EQ(test::readText(f.launcher / f.launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
    EXPECT_EQ(test::readText(f.update / "data.txt"), "new");
    EXPECT_TRUE(fs::exists(f.update / f.helper_name));
    EXPECT_EQ(test::readText(f.root.path() / "other" / "precious.txt"), "keep");
    EXPECT_FALSE(fs::exists(f.root.path() / "missing"));
    EXPECT_FALSE(fs::exists(f.launcher / "started.txt"));
  }
}

// The player's shortcut starts the launcher at its path: wherever a helper is killed, in a swap
// or in its undoing, a launcher must be there. A watcher looks as often as it can meanwhile; the
// new launcher is large, so its flush takes a while.
TEST(UpdateHelperTest, TheLaunchersPathIsNeverEmptyThroughASwapAndItsUndoing) {
  const HelperFolders f(true);
  const std::string old_launcher = test::readText(f.launcher / f.launcher_name);
  const std::string big(48 << 20, 'n');
  test::writeText(f.update / f.launcher_name, big);
  test::writeText(f.update / "data.txt", "new");
  std::atomic<bool> done{false};
  std::atomic<long> missing{0}, looks{0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      if (!fs::exists(f.launcher / f.launcher_name, ec)) ++missing;
      ++looks;
    }
  });
  auto swap = launcher_swap::install(f.update, {f.launcher_name, "data.txt"}, f.launcher);
  const auto installed_size = fs::file_size(f.launcher / f.launcher_name);
  auto back = swap ? launcher_swap::rollBack(f.launcher, *swap) : Result<void>();
  done = true;
  watcher.join();
  ASSERT_TRUE(swap) << swap.error().text();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(installed_size, big.size());
  EXPECT_EQ(missing, 0) << "the launcher was missing at " << missing << " of " << looks << " looks";
  EXPECT_GT(looks, 100);
  EXPECT_EQ(test::readText(f.launcher / f.launcher_name), old_launcher);
  EXPECT_FALSE(fs::exists(f.launcher / "data.txt"));
}

// A helper killed in the middle of a swap leaves a half-installed release; whatever starts next,
// the helper or the launcher, puts the previous launcher back whole and says so.
TEST(UpdateHelperTest, ASwapCutOffByAKillIsUndoneByTheNextStart) {
  const std::string big(24 << 20, 'n');
  for (const bool next_is_launcher : {false, true}) {
    SCOPED_TRACE(next_is_launcher ? "the launcher starts next" : "the helper starts next");
    const HelperFolders f(true);
    const auto& [launcher, update] = std::tie(f.launcher, f.update);
    // In name order: two large files, then the launcher, then a file new in the release.
    for (const char* name : {"a.bin", "b.bin"}) {
      test::writeText(launcher / name, std::string("old ") + name);
      test::writeText(update / name, big);
    }
    fs::copy_file(ORVO_BROKEN_LAUNCHER, update / f.launcher_name);
    test::writeText(update / "z-new.txt", "new in the release");
    const std::int64_t ended = test::endedProcessId();
    ASSERT_TRUE(launcher_swap::recordHandoff(launcher, update, ended));

#ifdef _WIN32
    // A scanner holds b.bin, so the helper waits to move it aside: halfway through the swap.
    auto holder = test::holdFile(ORVO_HOLD_FILE, launcher / "b.bin", 15000);
#endif
    const std::string helper = pathText(update / f.helper_name);
    const std::string folder = pathText(launcher);
    test::StartedProcess running({helper, folder, std::to_string(ended)});
    // Killed once the second file is on its way: the first is in place, the journal names the
    // second and its new bytes are being written beside it.
    const fs::path journal = launcher / ".orvo-update" / "journal";
    auto halfway = [&] {
      if (!fs::exists(journal) || test::readText(journal).find("b.bin") == std::string::npos) return false;
      std::error_code ec;
      for (auto it = fs::directory_iterator(launcher, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (pathText(it->path().filename()).starts_with(".b.bin.orvo-partial-")) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !halfway()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(running.kill()) << "the helper ended before it could be killed halfway: "
                                << (fs::exists(launcher / "update-helper.log") ? test::readText(launcher / "update-helper.log") : "");
#ifdef _WIN32
    holder.wait();
#endif
    ASSERT_NE(test::readText(launcher / "a.bin"), "old a.bin") << "the kill came before the swap began";

    if (next_is_launcher) {
      launcher_swap::reportHealthyStart(launcher);
      EXPECT_TRUE(launcher_swap::takeRolledBack(launcher));
    } else {
      // Started by hand: it puts the previous launcher back, then refuses to go on.
      auto run = test::runProcess({.args = {helper, folder, "1"}});
      EXPECT_EQ(run.exit_code, 2) << run.err;
    }
    EXPECT_EQ(test::readText(launcher / "a.bin"), "old a.bin");
    EXPECT_EQ(test::readText(launcher / "b.bin"), "old b.bin");
    EXPECT_EQ(test::readText(launcher / f.launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
    EXPECT_FALSE(fs::exists(launcher / "z-new.txt"));
    EXPECT_FALSE(fs::exists(journal));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(launcher)) left.push_back(pathText(entry.path().filename()));
    std::sort(left.begin(), left.end());
    const std::vector<std::string> allowed = {".orvo-update", "a.bin", "b.bin", f.launcher_name, "update-helper.log"};
    EXPECT_THAT(left, ::testing::IsSubsetOf(allowed));
  }
}

}  // namespace
}  // namespace orvo
