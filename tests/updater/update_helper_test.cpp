#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The real update helper puts a release in place in a launcher folder named in Cyrillic and CJK,
// restarts the launcher there and logs beside it: every name goes through the helper's
// arguments, its file calls and its log as UTF-8 inside and UTF-16 at Windows' calls.
TEST(UpdateHelperTest, ReplacesALauncherInAUnicodeFolderAndStartsItAgain) {
  test::TempDir root;
  const fs::path launcher = root.path() / pathFromText("\u041b\u0430\u0443\u043d\u0447\u0435\u0440 \u542f\u52a8\u5668");
  const fs::path update = root.path() / pathFromText("\u043e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u0435");
  const std::string launcher_name = test::programName("orvo-updater-client");
  test::writeText(launcher / launcher_name, "old launcher");
  test::writeText(launcher / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt"), "old data");
  test::writeText(launcher / "kept.txt", "not in the release");
  fs::create_directories(update / "data");
  fs::copy_file(ORVO_HELPER_EXE, update / test::programName("update-helper"));
  fs::copy_file(ORVO_FAKE_LAUNCHER, update / launcher_name);
  test::writeText(update / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt"), "new data");

  // The launcher hands over its folder between quotes, and the number of a process that has ended.
  auto run = test::runProcess({.args = {pathText(update / test::programName("update-helper")),
                                        "\"" + pathText(launcher) + "\"",
                                        std::to_string(test::endedProcessId())}});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(launcher / "started.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(launcher / "started.txt")) << "the launcher was not started again";
  std::vector<std::string> lines;
  std::istringstream started(test::readText(launcher / "started.txt"));
  for (std::string line; std::getline(started, line);) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("--updated-show-changelog", "leftover=" + pathText(update)));

  EXPECT_EQ(test::readText(launcher / "data" / pathFromText("\u0444\u0430\u0439\u043b.txt")), "new data");
  EXPECT_EQ(test::readText(launcher / launcher_name), test::readText(ORVO_FAKE_LAUNCHER));
  EXPECT_EQ(test::readText(launcher / "kept.txt"), "not in the release");
  EXPECT_FALSE(fs::exists(launcher / ".orvo-update-backup"));
  std::vector<nlohmann::json> events;
  std::istringstream log(test::readText(launcher / "update-helper.log"));
  for (std::string line; std::getline(log, line);) events.push_back(nlohmann::json::parse(line));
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

}  // namespace
}  // namespace orvo
