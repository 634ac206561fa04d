// What the update helper takes away for the setup's uninstaller: run as the uninstaller runs it,
// on folders laid out as a player's machine has them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "client/update/launcher_swap.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A launcher folder with the helper, a settings folder below a LOCALAPPDATA of the test's own
// holding the game in its default place, and a folder outside both that links point at.
struct Machine {
  // The launcher folder has to exist before the helper is copied into it. Creating `game` also
  // creates the settings folder above it, so the settings folder exists in tests that write no
  // settings.
  Machine() {
    fs::create_directories(launcher);
    fs::copy_file(ORVO_HELPER_EXE, helper);
    fs::create_directories(game);
    fs::create_directories(outside);
  }
  // Runs the copied helper as `--uninstall <launcher folder>` followed by the options, and waits
  // for its result. LOCALAPPDATA is set for that process alone, so the helper looks for settings
  // and game below `root` and not in the account running the tests.
  test::ProcessResult uninstall(std::vector<std::string> options) const {
    std::vector<std::string> args = {pathText(helper), "--uninstall", pathText(launcher)};
    args.insert(args.end(), options.begin(), options.end());
    return test::runProcess({.args = args, .env = {{"LOCALAPPDATA", pathText(root / "appdata")}}});
  }
  // A link at `at` to `to`: false where this system will not make one (Wine without the right).
  static bool link(const fs::path& to, const fs::path& at, bool folder) {
    // The error code overloads report a refusal instead of throwing, so a test can go on without
    // its link. Windows tells folder links from file links, hence the two calls.
    std::error_code ec;
    folder ? fs::create_directory_symlink(to, at, ec) : fs::create_symlink(to, at, ec);
    return !ec;
  }
  // Declared first because the paths below are built from it in declaration order.
  test::TempDir root;
  fs::path launcher = root / "launcher";
  fs::path helper = launcher / test::programName("update-helper");
  fs::path settings = root / "appdata" / "orvo-updater-client";
  fs::path game = settings / "game_files";
  fs::path outside = root / "elsewhere";
};

// Writes the game's version.json listing `paths`, which go into the JSON unescaped and so must
// hold no quotes or backslashes. The hash and size are placeholders: the tests write the four
// bytes "game" against a size of 1, so removal has to go by path, not by content.
void writeManifest(const fs::path& game, const std::vector<std::string>& paths) {
  std::string files;
  for (const auto& p : paths) {
    files += std::string(files.empty() ? "" : ",") + R"({"path":")" + p +
             R"(","hash":"00","size":1,"permissions":"644"})";
  }
  test::writeText(game / "version.json", R"({"version":"1.0.0","files":[)" + files + "]}");
}

TEST(UninstallTest, RemovingTheGameTakesExactlyItsFilesAndNothingALinkLeadsTo) {
  Machine m;
  // Two entries are special: linked/x.pak is reached only through a link, and missing.pak is never
  // created, which must not make the run fail.
  writeManifest(m.game, {"tolvenar.exe", "data/a.pak", "data/deep/b.pak", "linked/x.pak", "missing.pak"});
  for (const char* f : {"tolvenar.exe", "data/a.pak", "data/deep/b.pak"}) {
    fs::create_directories((m.game / f).parent_path());
    test::writeText(m.game / f, "game");
  }
  test::writeText(m.game / "data" / "screenshot.png", "the player's");
  // A half-written copy of a listed file. The manifest doesn't name it, yet it has to go too,
  // unlike the screenshot beside it.
  test::writeText(m.game / "data" / ".a.pak.orvo-partial-123", "half");
  test::writeText(m.outside / "x.pak", "not the game's");
  const bool linked = Machine::link(m.outside, m.game / "linked", true);

  auto run = m.uninstall({"--remove-game"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* gone : {"tolvenar.exe", "data/a.pak", "data/deep", "version.json", "data/.a.pak.orvo-partial-123"}) {
    // symlink_status looks at the entry itself, so even a dangling link would count as still
    // there. data/deep goes because it ends up empty, while data stays for the screenshot.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.game / gone))) << gone;
  }
  EXPECT_EQ(test::readText(m.game / "data" / "screenshot.png"), "the player's");
  EXPECT_EQ(test::readText(m.outside / "x.pak"), "not the game's");
  // Without the link, linked/x.pak was just one more missing file.
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(m.game / "linked"));
  }
  // Settings were not asked for.
  EXPECT_TRUE(fs::exists(m.settings));
}

TEST(UninstallTest, RemovingTheSettingsLeavesTheGameInsideTheSettingsFolder) {
  Machine m;
  test::writeText(m.settings / "config.toml", "secret-key = 'orvo-protected-v1:abc'\n");
  fs::create_directories(m.settings / "install-records");
  test::writeText(m.settings / "install-records" / "tolvenar.txt", "record");
  fs::create_directories(m.settings / "browser-window" / "Default");
  test::writeText(m.settings / "browser-window" / "Default" / "Preferences", "{}");
  test::writeText(m.settings / "tuf" / "root.json", "{}");
  test::writeText(m.settings / "install-id", "0123456789abcdef0123456789abcdef\n");
  writeManifest(m.game, {"tolvenar.exe"});
  test::writeText(m.game / "tolvenar.exe", "game");
  test::writeText(m.outside / "keep.txt", "not the profile's");
  // The browser folder is removed with everything in it, so this link checks that the removal
  // doesn't descend into the folder it leads to.
  const bool linked = Machine::link(m.outside, m.settings / "browser-window" / "linked", true);

  auto run = m.uninstall({"--remove-settings"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* gone : {"config.toml", "install-records", "browser-window", "tuf", "install-id"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.settings / gone))) << gone;
  }
  EXPECT_EQ(test::readText(m.game / "tolvenar.exe"), "game");
  EXPECT_TRUE(fs::exists(m.game / "version.json"));
  if (linked) {
    EXPECT_EQ(test::readText(m.outside / "keep.txt"), "not the profile's");
  }

  // Both asked for: the game goes first, then the folders it leaves empty with the settings.
  auto both = m.uninstall({"--remove-game", "--remove-settings"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  // Lists whatever is left, for the failure message only. When the settings folder is gone,
  // opening it sets `ec` and the loop body never runs.
  std::string left;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(m.settings, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    left += pathText(it->path()) + "\n";
  }
  EXPECT_FALSE(fs::exists(m.settings)) << both.out << left;
}

TEST(UninstallTest, TakesTheLauncherFilesUpdatesAddedButNotItselfNorAPlayersFile) {
  Machine m;
  fs::create_directories(m.launcher / "locales");
  test::writeText(m.launcher / "locales" / "de.pak", "added by an update");
  test::writeText(m.launcher / "notes.txt", "the player's");
  // The record holds one path per line, relative to the launcher folder: a file to remove, the
  // running helper, and a path climbing out, since launcher/../escape.txt is the escape.txt
  // written to the root below.
  test::writeText(m.launcher / fs::path(launcher_swap::kStateFolder) / "release-files",
                  "locales/de.pak\n" + test::programName("update-helper") + "\n../escape.txt\n");
  test::writeText(m.root / "escape.txt", "outside");

  auto run = m.uninstall({});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // de.pak was its only file, so the emptied folder goes as well.
  EXPECT_FALSE(fs::exists(m.launcher / "locales"));
  EXPECT_TRUE(fs::exists(m.helper)) << "the running helper is left to the setup";
  EXPECT_TRUE(fs::exists(m.launcher / "notes.txt"));
  EXPECT_TRUE(fs::exists(m.root / "escape.txt"));
  EXPECT_THAT(run.out, HasSubstr("kept"));
  // Without `--remove-game` even an empty game folder stays.
  EXPECT_TRUE(fs::exists(m.settings / "game_files"));
}

TEST(UninstallTest, NothingIsTakenWhileTheLauncherRuns) {
  Machine m;
  test::IdleProcess launcher;
  // The lock holds a process id and a time in seconds, such as "4242,1700000000". Here it names a
  // live process and the current time.
  test::writeText(m.launcher / "client-update.lock",
                  std::to_string(launcher.id()) + "," + std::to_string(std::time(nullptr)));
  writeManifest(m.game, {"tolvenar.exe"});
  test::writeText(m.game / "tolvenar.exe", "game");

  // The query answers 3 while the launcher runs, and the uninstall below refuses with the same
  // code.
  const auto running = test::runProcess({.args = {pathText(m.helper), "--launcher-running", pathText(m.launcher)}});
  EXPECT_EQ(running.exit_code, 3);
  auto run = m.uninstall({"--remove-game"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(fs::exists(m.game / "tolvenar.exe"));

  // The idle process is still alive here, so the answer turns to 0 because the lock is gone.
  fs::remove(m.launcher / "client-update.lock");
  EXPECT_EQ(test::runProcess({.args = {pathText(m.helper), "--launcher-running", pathText(m.launcher)}}).exit_code, 0);
}

}  // namespace
}  // namespace orvo
