/*
 * Checks the launcher's command line at two levels: the parser by itself, on a table of argument
 * lists, and the built program, by its exit status and output. It also checks the version and
 * platform names fixed at build time. The program is run with its data folders pointed at a
 * temporary place, so the test can also see that these early exits leave no settings behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "client/build_info.h"
#include "client/command_line.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using ::testing::HasSubstr;

// One or two leading dashes mean the same and three are an error. Parsing ends at the first
// argument that is not an option, at "-" or at "--", and what follows is not looked at: after
// "stop", even the unknown "--bogus" is accepted.
TEST(CommandLineTest, FlagValuesFromATableOfArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> changelog;  // nothing: a parse error
  } cases[] = {
      {{}, false},
      {{"-updated-show-changelog"}, true},
      {{"--updated-show-changelog"}, true},
      {{"--updated-show-changelog=true"}, true},
      {{"-updated-show-changelog=false"}, false},
      {{"-updated-show-changelog=0"}, false},
      {{"-updated-show-changelog=T"}, true},
      {{"-updated-show-changelog", "false"}, true},  // a bare value is the first non-option
      {{"game.exe", "-updated-show-changelog"}, false},
      {{"--", "-updated-show-changelog"}, false},
      {{"-", "-updated-show-changelog"}, false},
      {{"-updated-show-changelog", "stop", "--bogus"}, true},
      {{"-updated-show-changelog=maybe"}, std::nullopt},
      {{"-updated-show-changelog="}, std::nullopt},
      {{"--bogus"}, std::nullopt},
      {{"---updated-show-changelog"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto parsed = parseCommandLine(c.args);
    // Checks success against expectation first, so that neither optional is read while empty; the
    // parser's own error is printed if it refused unexpectedly.
    ASSERT_EQ(parsed.has_value(), c.changelog.has_value())
        << (parsed ? "" : parsed.error().text());
    if (parsed) {
      EXPECT_EQ(parsed->updated_show_changelog, *c.changelog);
    }
  }
}

TEST(CommandLineTest, VersionAndTags) {
  EXPECT_EQ(build::launcherVersion(""), "dev");
  EXPECT_EQ(build::launcherVersion("0.1.0-1"), "0.1.0-1");
  // Only the first name is translated; arm64 passes through unchanged.
  EXPECT_EQ(build::serviceArchTag("amd64"), "x86_64");
  EXPECT_EQ(build::serviceArchTag("arm64"), "arm64");
  EXPECT_EQ(build::kOsTag, test::kWindows ? "windows" : "linux");
}

TEST(CommandLineTest, ExecutableExitStatuses) {
  const std::string program = test::programName("orvo-updater-client");
  // Help is a success and goes to standard output with status 0; a bad flag goes to standard error
  // with status 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  } cases[] = {
      {{"-h"}, 0, "-updated-show-changelog", ""},
      {{"-help"}, 0, "Show launcher changelog after update", ""},
      {{"--help"}, 0, "Usage of " + program + ":", ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of " + program + ":"},
      {{"-updated-show-changelog=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for -updated-show-changelog"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {ORVO_CLIENT_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The data folders lead to the temporary one, so a run cannot touch real settings. The display
    // variables are removed so that no window can open on a Linux desktop if the program gets
    // further than expected.
    auto r = test::runProcess({.args = argv,
                               .env = {{"LOCALAPPDATA", pathText(dir.path())},
                                       {"XDG_DATA_HOME", pathText(dir.path())}},
                               .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"}});
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out_has));
    EXPECT_THAT(r.err, HasSubstr(c.err_has));
    // A parse error is followed by the full usage text, so the flag's description must be there
    // too.
    if (c.status == 2) {
      EXPECT_THAT(r.err, HasSubstr("Show launcher changelog after update"));
    }
    // The program must exit before it creates its settings file.
    EXPECT_FALSE(std::filesystem::exists(dir / "orvo-updater-client" / "config.toml"));
  }
}

}  // namespace
}  // namespace orvo
