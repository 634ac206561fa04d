// What the update helper reads back from the launcher's folder after a crash: a damaged or
// foreign journal or hand-off record is left alone, and no journal moves a file in from outside
// the launcher's folder.

#include "client/update/launcher_swap.h"

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// A pid no process has: the journal's helper is then gone, and its swap is to be undone.
constexpr const char* kGoneHelper = "2147483000";

TEST(LauncherSwapTest, AJournalIsUndoneOnlyWithinTheLaunchersFolder) {
  struct Case {
    const char* name;
    std::string journal;
    bool recovered;        // what the helper is told: a swap was undone
    const char* launcher;  // the launcher file afterwards
  } cases[] = {
      {"a journal of a swap cut off",
       std::string(R"({"helper": )") + kGoneHelper +
           R"(, "aside": "aside-1", "steps": [{"file": "launcher", "previous": true}], "complete": false})",
       true, "kept"},
      // Found by fuzzing: each of these threw out of the helper.
      {"a helper that is text", R"({"helper": "x", "aside": "aside-1", "steps": []})", false,
       "new"},
      {"an aside that is a number",
       std::string(R"({"helper": )") + kGoneHelper + R"(, "aside": 5, "steps": []})", false, "new"},
      // A step it cannot read is left out, not taken as a file the swap added.
      {"a step's previous as text",
       std::string(R"({"helper": )") + kGoneHelper +
           R"(, "aside": "aside-1", "steps": [{"file": "launcher", "previous": "yes"}], "complete": "no"})",
       true, "new"},
      // An aside folder that leads out of the state folder would move a file in from elsewhere.
      {"an aside that leads out",
       std::string(R"({"helper": )") + kGoneHelper +
           R"(, "aside": "aside-/../../../outside", "steps": [{"file": "launcher", "previous": true}]})",
       false, "new"},
      {"an aside in a subfolder",
       std::string(R"({"helper": )") + kGoneHelper +
           R"(, "aside": "aside-1/x", "steps": [{"file": "launcher", "previous": true}]})",
       false, "new"},
      {"not an object", "[1, 2]", false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "launcher";
    const fs::path state = folder / launcher_swap::kStateFolder;
    fs::create_directories(state / "aside-1");
    fs::create_directories(dir / "outside");
    test::writeText(folder / "launcher", "new");
    test::writeText(state / "aside-1" / "launcher", "kept");
    test::writeText(dir / "outside" / "launcher", "someone else's");
    test::writeText(state / "journal", c.journal);

    auto recovered = launcher_swap::recoverInterrupted(folder);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
    EXPECT_EQ(*recovered, c.recovered);
    EXPECT_EQ(test::readText(folder / "launcher"), c.launcher);
    EXPECT_EQ(test::readText(dir / "outside" / "launcher"), "someone else's");
  }
}

TEST(LauncherSwapTest, AHandOffRecordOfOtherTypesNamesNoHandOff) {
  test::TempDir dir;
  const fs::path folder = dir / "launcher";
  const fs::path source = dir / "release";
  fs::create_directories(folder / launcher_swap::kStateFolder);
  fs::create_directories(source);
  const std::string named = "\"" + genericPathText(source) + "\"";
  struct Case {
    std::string record;
    bool handed;
  } cases[] = {
      {"{\"folder\": " + named + ", \"pid\": 42}", true},
      {"{\"folder\": " + named + ", \"pid\": \"42\"}", false},
      {"{\"folder\": 42, \"pid\": 42}", false},
      {"{\"folder\": " + named + "}", false},
      {"\"42\"", false},
  };
  for (const auto& c : cases) {
    test::writeText(folder / launcher_swap::kStateFolder / "handoff", c.record);
    EXPECT_EQ(launcher_swap::handedOver(folder, source, 42), c.handed) << c.record;
  }
}

}  // namespace
}  // namespace orvo
