// Crash reports grouped by the end of their output, whatever numbers, addresses and paths it names.

#include "service/crash_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo::service {
namespace {

// Feeds raw output straight to crashSignature; the next test meets the same signatures through
// stored reports, groupCrashes and the admin tool. Lines are reduced before repeats are dropped,
// so frame 1, frame 2 and frame 3 all become "frame N" and leave one part, and a line with no
// words in it, such as "12" or "--", adds nothing.
TEST(CrashGroupsTest, ASignatureKeepsTheWordsAndDropsWhatDiffersFromRunToRun) {
  struct Case {
    std::string output;
    std::string signature;
  } cases[] = {
      {"loading map 12\nSegfault at 0x7ffd3a2b in /home/anna/games/tolvenar/bin/render.so\n",
       "loading map N | Segfault at 0x? in render.so"},
      {"a\nb\nAssertion failed: count < 64 (C:\\Users\\Bob\\Tolvenar\\src\\world.cpp:812)\n",
       "Assertion failed: count < N world.cpp:N)"},
      {"start\nframe 1\nframe 2\nframe 3\nout of memory\n\n\n", "start | frame N | out of memory"},
      {"retrying\nretrying\nretrying\nthread 4 panicked: object 3fa9c1d2e4 missing\n",
       "retrying | thread N panicked: object 0x? missing"},
      {"", "(no output)"},
      {"12\n--\n", "(no output)"},
  };
  for (const auto& c : cases) EXPECT_EQ(crashSignature(c.output), c.signature) << c.output;
}

// A thousand reports of four faults, each run naming its own numbers, addresses and paths, make
// four groups, counted per version; the admin tool lists them, the largest first.
TEST(CrashGroupsTest, AThousandReportsOfFourFaultsMakeFourGroups) {
  test::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // The file name matters: the tool below is given only the folder and has to find these reports
  // in it.
  auto store = SqliteCrashStore::open(data / "crashreports.db");
  ASSERT_TRUE(store);
  std::mt19937 random(7);
  // The remainder gives 0 to n - 1, and the fixed seed gives the same sequence of draws on every
  // run.
  const auto any = [&](int n) { return std::to_string(random() % static_cast<unsigned>(n)); };
  const std::function<std::string()> faults[] = {
      [&] {
        return "map " + any(90) + " loaded\nSegfault at 0x" + any(1 << 30) + " in /home/u" +
               any(500) + "/g/render.so\n";
      },
      [&] {
        return "Assertion failed: count < " + any(100) + " (C:\\Users\\p" + any(99) +
               "\\src\\world.cpp:" + any(999) + ")\n";
      },
      [&] {
        return "players " + any(64) + "\nout of memory allocating " + any(1 << 20) + " bytes\n";
      },
      [&] { return "thread " + any(16) + " panicked: asset " + any(99999) + "a1b2c3d4 missing\n"; },
  };
  // 3 and 4 share no factor, so each fault meets both versions: fault 0 gets 1.0 at i = 0, 12, 24
  // and so on, 84 times, and 2.0 the other 166.
  for (int i = 0; i < 1000; ++i) {
    const std::string version = i % 3 == 0 ? "1.0" : "2.0";
    StoredCrashReport r{0,
                        "2027-01-03T10:00:00Z",
                        "players",
                        "x86_64",
                        "linux",
                        "tolvenar",
                        {"amd64", "linux", "tolvenar", version, "2027-01-03",
                         "noise " + any(9) + "\n" + faults[i % 4]()}};
    ASSERT_TRUE((*store)->add(r));
  }
  auto tails = (*store)->tails("tolvenar");
  ASSERT_TRUE(tails);
  const auto groups = groupCrashes(*tails);
  ASSERT_EQ(groups.size(), 4u);
  for (const auto& g : groups) {
    EXPECT_EQ(g.reports, 250) << g.signature;
    EXPECT_EQ(g.by_version.size(), 2u) << g.signature;
  }
  std::istringstream listed(
      test::serviceTool({"crashes", "groups", "--data", data.string(), "tolvenar"}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(listed, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  // All four groups hold 250 reports, so their order is a tie and the line is looked for anywhere
  // in the list. The pattern has to match the whole line, hence the escaped bars and question
  // mark.
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         "250\t1.0 [0-9]+, 2.0 [0-9]+\t[0-9]+\tnoise N \\| map N loaded \\| "
                         "Segfault at 0x\\? in render.so")));
  EXPECT_EQ(test::serviceTool({"crashes", "groups", "--data", data.string(), "elsewhere"}), "");
}

}  // namespace
}  // namespace orvo::service
