/*
 * Drives the settings store over real files in a temporary folder and checks what reaches the
 * caller, the disk and the log. A typical test writes a settings file, creates a store, which
 * loads it at once, then saves a changed Config; a second store shows what the next start would
 * read. The fixture holds the folders, key protector and log capture that the stores work with.
 * Log messages are counted exactly, so an added load or read can change a result. Two tests
 * outside the fixture cover the environment variables behind the settings base and the settings'
 * JSON form.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "base/path_text.h"
#include "client/config/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gives each test its own folders, protector and log capture. Member order matters: the layout
// lies inside `dir`, so `dir` is made first and removed last. Stores are locals of the tests and
// so end before the protector, to which they are handed a plain pointer.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // The settings base has to exist beforehand: a save makes the settings folder inside it but
  // fails when the base itself is missing. That inner folder is left out here, so that the first
  // save has to create it.
  void SetUp() override {
    fs::create_directories(layout.exe_dir());
    fs::create_directories(layout.base());
    protector = makePlatformProtector(layout.key_folder());
  }

  // "use-layout" stands for the fixture's own base. An empty string can't serve as that default,
  // since it is a case of its own: no settings base at all.
  std::unique_ptr<ConfigStore> makeStore(std::string settings_base = "use-layout") {
    if (settings_base == "use-layout") settings_base = pathText(layout.base());
    return ConfigStore::create({.executable_dir = layout.exe_dir(),
                                .settings_base = settings_base,
                                .default_server = "https://updates.example",
                                .default_websocket_server = "wss://updates.example",
                                .protector = protector.get()});
  }

  // Parses the file again on each call, so it shows what is on disk now and not what a store
  // remembers.
  toml::table savedFile() { return toml::parse(test::readText(layout.settings_file())); }

  test::TempDir dir;
  // Settings in a folder named in Cyrillic and CJK: every name reaches the file system whole.
  test::StoreLayout layout{dir / "\u041d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438 \u8bbe\u7f6e"};
  std::unique_ptr<SecretProtector> protector;
  test::LogCapture logs;
};

// One store saves twice: the first save finds no file and creates folder and file, the second
// finds its own file and rewrites it. The two paths are told apart by their log messages.
TEST_F(ConfigStoreTest, FirstStartUsesDefaultsThenFirstSaveCreatesAndSecondRewrites) {
  auto store = makeStore();
  Config c = store->GetConfig();
  EXPECT_EQ(c.server, "https://updates.example");
  EXPECT_EQ(c.websocket_server, "wss://updates.example");
  EXPECT_EQ(c.game_folder, pathText(layout.base() / "orvo-updater-client" / "game_files"));
  EXPECT_TRUE(c.auto_update);
  EXPECT_EQ(c.secret_key, "");
  EXPECT_EQ(c.game_cmd, "tolvenar.exe");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.log_file, pathText(layout.exe_dir() / "log.json"));
  EXPECT_EQ(logs.withMessage("No config file found, starting with defaults").size(), 1u);
  auto loaded = logs.withMessage("Loaded configuration");
  // ASSERT, because the lines below index the first record, which an empty list doesn't have.
  ASSERT_EQ(loaded.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = loaded[0]["config"].begin(); it != loaded[0]["config"].end(); ++it) keys.push_back(it.key());
  // The exact list in its order. The secret key is not among the logged fields, and a new logged
  // setting has to be added here.
  EXPECT_THAT(keys, ::testing::ElementsAre("server", "websocket-server", "game-folder", "auto-update",
                                           "game-cmd", "log-level", "log-file"));

  c.log_file = "/var/log/orvo.json";
  ASSERT_TRUE(store->Save(c));
  EXPECT_EQ(logs.withMessage("Writing a new config").size(), 1u);
  EXPECT_EQ(logs.withMessage("Default config folder does not exist, creating it").size(), 1u);
  EXPECT_EQ(store->foundFile(), layout.settings_file());
  EXPECT_EQ(fs::status(layout.settings_file()).permissions(), test::shownMode(layout.settings_file(), 0644));
  // The log file's path goes by two names: "log-path" in the settings file, "log-file" in the
  // logged and JSON records. The next line makes sure the second never gets into the file.
  EXPECT_EQ(savedFile()["log-path"].value<std::string>(), "/var/log/orvo.json");
  EXPECT_FALSE(savedFile().contains("log-file"));

  c.game_cmd = "tolvenar";
  ASSERT_TRUE(store->Save(c));
  auto updating = logs.withMessage("Updating existing config");
  ASSERT_EQ(updating.size(), 1u);
  EXPECT_EQ(updating[0]["file"], pathText(layout.settings_file()));
  EXPECT_EQ(savedFile()["game-cmd"].value<std::string>(), "tolvenar");

  // A fresh store has only the file to go by, so equality here means that each field survived the
  // save and the load.
  auto next_start = makeStore();
  EXPECT_EQ(next_start->GetConfig(), c);
}

// The file spells its keys in mixed case. They are read whatever their case, and a save writes
// them back in lower case, with keys the store doesn't know kept, nested ones too.
TEST_F(ConfigStoreTest, HandEditedFileKeepsUnknownKeysAndGetsItsKeyProtected) {
  test::writeText(layout.settings_file(), R"(SERVER = "https://mirror.example"
Secret-Key = "plain-api-key-123"
Log-Path = "/tmp/orvo.json"
auto-update = false
custom-flag = 42
[Extra]
nested = ["a", "b"]
)");
  auto store = makeStore();
  EXPECT_EQ(logs.withMessage("Read config file: " + pathText(layout.settings_file())).size(), 1u);
  Config c = store->GetConfig();
  EXPECT_EQ(c.server, "https://mirror.example");
  EXPECT_EQ(c.secret_key, "plain-api-key-123");
  EXPECT_EQ(c.log_file, "/tmp/orvo.json");
  EXPECT_FALSE(c.auto_update);

  // Nothing was changed in `c`: the save alone is what turns the hand-typed key into a protected
  // one.
  ASSERT_TRUE(store->Save(c));
  const std::string text = test::readText(layout.settings_file());
  EXPECT_THAT(text, Not(HasSubstr("plain-api-key-123")));
  auto file = savedFile();
  EXPECT_EQ(file["custom-flag"].value<int64_t>(), 42);
  // The table was written as [Extra] and is found as "extra": names of unknown tables are lowered
  // as well, while the values inside stay as they were.
  EXPECT_EQ(file["extra"]["nested"][1].value<std::string>(), "b");
  EXPECT_EQ(file["server"].value<std::string>(), "https://mirror.example");
  EXPECT_THAT(file["secret-key"].value<std::string>().value_or(""),
              StartsWith(std::string(SecretProtector::kMark)));
  // The old spelling must go. TOML keys are case-sensitive, so SERVER and server could otherwise
  // stand side by side with different values.
  EXPECT_FALSE(file.contains("SERVER"));
  // Callers still get the key in clear, first from the store that saved it, then from a new one
  // that had to unprotect it from the file.
  EXPECT_EQ(store->GetConfig().secret_key, "plain-api-key-123");
  EXPECT_EQ(makeStore()->GetConfig().secret_key, "plain-api-key-123");
  // The capture covers the whole test, so this takes in both loads and the save.
  EXPECT_THAT(logs.text(), Not(HasSubstr("plain-api-key-123")));
}

// The download speed limit lives in the same file: a hand-written value is read when it makes
// sense, a save keeps every other key, and a value out of range is refused.
TEST_F(ConfigStoreTest, DownloadSpeedLimitIsReadCheckedAndSavedBesideTheOtherKeys) {
  // `line` is added to a file that already holds two other keys; `read` is the limit expected from
  // it. A negative, fractional, textual or too large value counts as 0, which means no limit, and
  // is not moved to the nearest bound.
  struct Case {
    std::string line;
    std::int64_t read;
  } cases[] = {
      {"", 0},
      {"download-speed-limit = 2048\n", 2048},
      {"Download-Speed-Limit = 0\n", 0},
      {"download-speed-limit = -5\n", 0},
      {"download-speed-limit = 1.5\n", 0},
      {"download-speed-limit = 'fast'\n", 0},
      {"download-speed-limit = 99999999999\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::writeText(layout.settings_file(), "game-cmd = 'mine.exe'\ncustom-flag = 7\n" + c.line);
    EXPECT_EQ(makeStore()->GetDownloadSettings().speed_limit_kib, c.read);
  }

  // The file is still the last case's, with 99999999999 in it, so this save also shows that a
  // value refused on reading can be replaced.
  auto store = makeStore();
  ASSERT_TRUE(store->SaveDownloadSettings({.speed_limit_kib = 512}));
  EXPECT_EQ(store->GetDownloadSettings().speed_limit_kib, 512);
  auto file = savedFile();
  EXPECT_EQ(file["download-speed-limit"].value<int64_t>(), 512);
  EXPECT_EQ(file["custom-flag"].value<int64_t>(), 7);
  EXPECT_EQ(file["game-cmd"].value<std::string>(), "mine.exe");
  EXPECT_EQ(makeStore()->GetDownloadSettings().speed_limit_kib, 512);

  // The other settings' save leaves the limit alone, and a limit out of range changes nothing.
  ASSERT_TRUE(store->Save(store->GetConfig()));
  EXPECT_EQ(makeStore()->GetDownloadSettings().speed_limit_kib, 512);
  // The nearest values outside the range at either end: one below 0 and one above the maximum.
  for (std::int64_t wrong : {std::int64_t{-1}, kMaxSpeedLimitKib + 1}) {
    auto refused = store->SaveDownloadSettings({.speed_limit_kib = wrong});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "The download speed limit must be a whole number of KiB/s from 0 (no limit) to 10000000");
  }
  // Read through a new store, so it is the file that a refused save must have left alone.
  EXPECT_EQ(makeStore()->GetDownloadSettings().speed_limit_kib, 512);

  // The number of files at once: 4 unless the file says otherwise within 1 to 16.
  EXPECT_EQ(store->GetDownloadSettings().parallel_downloads, 4);
  // Each line replaces the whole file. 0 and 17 lie just outside the range and '2' is text, not a
  // number; all three give the default 4, not the nearest bound.
  for (auto [line, read] : {std::pair{"parallel-downloads = 6\n", 6}, {"parallel-downloads = 0\n", 4},
                            {"parallel-downloads = 17\n", 4}, {"parallel-downloads = '2'\n", 4}}) {
    SCOPED_TRACE(line);
    test::writeText(layout.settings_file(), line);
    EXPECT_EQ(makeStore()->GetDownloadSettings().parallel_downloads, read);
  }
  ASSERT_TRUE(store->SaveDownloadSettings({.speed_limit_kib = 0, .parallel_downloads = 2}));
  EXPECT_EQ(savedFile()["parallel-downloads"].value<int64_t>(), 2);
  // The speed limit is valid here, so the refusal can only come from the number of downloads.
  auto refused = store->SaveDownloadSettings({.speed_limit_kib = 0, .parallel_downloads = 17});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The number of parallel downloads must be a whole number from 1 to 16");
}

// The settings file is "config" with any extension, read as TOML; "config.toml" comes first, and
// a save goes back to the file that was read.
TEST_F(ConfigStoreTest, AnyConfigFileIsReadAsTomlAndConfigTomlWins) {
  // `files` are the files put in the settings folder, `game_cmd` tells which of them was read, and
  // `saved_to` is where the save must land. In the second case config.json is taken over
  // config.yaml. In the last, neither "config" without an extension nor "configs.toml" counts, so
  // the default command shows and the save makes a new config.toml.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // name, game-cmd it sets
    std::string game_cmd;
    std::string saved_to;
  } cases[] = {
      {{{"config.ini", "from-ini"}}, "from-ini", "config.ini"},
      {{{"config.yaml", "from-yaml"}, {"config.json", "from-json"}}, "from-json", "config.json"},
      {{{"config.json", "from-json"}, {"config.toml", "from-toml"}}, "from-toml", "config.toml"},
      {{{"config", "no extension"}, {"configs.toml", "other name"}}, "tolvenar.exe", "config.toml"},
  };
  const fs::path folder = layout.settings_file().parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved_to);
    // Files of the case before would compete with this one's: a config.toml left behind would win
    // over the rest.
    fs::remove_all(folder);
    for (const auto& [name, command] : c.files) test::writeText(folder / name, "game-cmd = '" + command + "'\n");
    auto store = makeStore();
    auto settings = store->GetConfig();
    EXPECT_EQ(settings.game_cmd, c.game_cmd);
    settings.log_level = "warn";
    ASSERT_TRUE(store->Save(settings));
    // The quotes are part of the check: the string is expected in TOML's literal form, in single
    // quotes.
    EXPECT_THAT(test::readText(folder / c.saved_to), HasSubstr("log-level = 'warn'"));
  }
}

// A blank folder is not the same as no setting: with no file at all the default lies under the
// settings base, while a blank value gives game_files beside the executable.
TEST_F(ConfigStoreTest, EmptyGameFolderFallsBackBesideTheExecutableOnEveryCall) {
  test::writeText(layout.settings_file(), "game-folder = ''\n");
  auto store = makeStore();
  EXPECT_EQ(store->GetConfig().game_folder, pathText(layout.exe_dir() / "game_files"));
  EXPECT_EQ(store->GetConfig().game_folder, pathText(layout.exe_dir() / "game_files"));
  // One warning from the start-up load, one from each call above.
  EXPECT_EQ(logs.withMessage("Configured repo folder is set to blank, using local to executable").size(), 3u);
}

// The second case puts a folder where the file should be, which can't be read as a file whatever
// the user's rights. In both cases the store starts with defaults and logs the error once.
TEST_F(ConfigStoreTest, BrokenFilesLeaveDefaultsAndAreReplacedBySave) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"invalid TOML", [](const fs::path& p) { test::writeText(p, "server = \"unterminated\nx = = 1\n"); }},
      {"unreadable", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears either kind of leftover, file or folder. In the first round there is nothing to
    // remove, which is no error.
    fs::remove_all(layout.settings_file());
    c.make(layout.settings_file());
    // A capture for each case, since the fixture's own would add up the errors of both.
    test::LogCapture case_logs;
    auto store = makeStore();
    auto errors = case_logs.withMessage("Error reading config file");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0]["error"].get<std::string>().empty());
    Config cfg = store->GetConfig();
    EXPECT_EQ(cfg.server, "https://updates.example");
    // A file that can't be parsed still counts as the one found, so the save below goes back to it
    // and is logged as an update, not as a new config.
    EXPECT_EQ(store->foundFile(), layout.settings_file());
    if (fs::is_directory(layout.settings_file())) continue;  // nothing can replace a folder
    cfg.game_cmd = "fixed";
    ASSERT_TRUE(store->Save(cfg));
    EXPECT_EQ(case_logs.withMessage("Updating existing config").size(), 1u);
    EXPECT_EQ(savedFile()["game-cmd"].value<std::string>(), "fixed");
  }
}

// Both the base and its parent are missing here. A failed save reports its error, yet the running
// launcher goes on with the new values.
TEST_F(ConfigStoreTest, SaveThatCannotCreateTheFolderFailsButKeepsValuesInMemory) {
  auto store = makeStore(pathText(dir / "missing-parent" / "deeper"));
  Config c = store->GetConfig();
  c.game_cmd = "kept.exe";
  auto saved = store->Save(c);
  ASSERT_FALSE(saved);
  const std::string folder = pathText(dir / "missing-parent" / "deeper" / "orvo-updater-client");
  // Only the start is compared: what follows the colon is the reason for the failure, whose
  // wording differs between systems.
  EXPECT_THAT(saved.error().text(), StartsWith("error creating config folder " + folder + ": "));
  EXPECT_EQ(logs.withMessage("Error creating config folder").size(), 1u);
  EXPECT_EQ(store->GetConfig().game_cmd, "kept.exe");
}

TEST_F(ConfigStoreTest, SaveWhoseKeyCannotBeProtectedFailsButKeepsValuesInMemory) {
  // Refuses both ways. Loading still works, because the file written below holds no key to
  // unprotect.
  struct Refusing : SecretProtector {
    Result<std::string> protect(std::string_view) override { return fail("no key store"); }
    Result<std::string> unprotect(std::string_view) override { return fail("no key store"); }
  } refusing;
  test::writeText(layout.settings_file(), "game-cmd = 'old.exe'\n");
  auto store = ConfigStore::create({.executable_dir = layout.exe_dir(), .settings_base = pathText(layout.base()),
                                    .protector = &refusing});
  Config c = store->GetConfig();
  c.game_cmd = "kept.exe";
  c.secret_key = "the-key";
  auto saved = store->Save(c);
  ASSERT_FALSE(saved);
  // The store's own prefix followed by the protector's reason, unchanged.
  EXPECT_EQ(saved.error().text(), "error protecting API key: no key store");
  // Neither the command nor the key is rolled back in memory, although nothing was written.
  EXPECT_EQ(store->GetConfig().game_cmd, "kept.exe");
  EXPECT_EQ(store->GetConfig().secret_key, "the-key");
  // The file is untouched: it never gets the key in clear.
  EXPECT_EQ(test::readText(layout.settings_file()), "game-cmd = 'old.exe'\n");
}

TEST_F(ConfigStoreTest, NoSettingsBaseUsesTheExecutableDirectory) {
  auto store = makeStore("");
  // Counted before the calls below, so both warnings come from creating the store. Asking for the
  // folder or the settings first could add to them.
  EXPECT_EQ(logs.withMessage("Error getting Windows LOCALAPPDATA directory, using executable dir as fallback").size(), 2u);
  EXPECT_EQ(store->settingsFolder(), layout.exe_dir() / "orvo-updater-client");
  EXPECT_EQ(store->GetConfig().game_folder,
            pathText(layout.exe_dir() / "orvo-updater-client" / "game_files"));
}

// A key that can't be unprotected must not stop the start: the store gives an empty key and keeps
// the rest usable.
TEST_F(ConfigStoreTest, KeySealedForAnotherUserGivesEmptyKeyAndAnUnrevealingError) {
  // Linux: sealed with another user's key. Windows' protection cannot be had for another user
  // here: a value it cannot open stands in.
  const std::string sealed = test::kWindows
      ? std::string(SecretProtector::kMark) + std::string(200, 'A')
      : makePlatformProtector(dir / "other-user-keys")->protect("their-key").value();
  test::writeText(layout.settings_file(), "secret-key = '" + sealed + "'\n");
  auto store = makeStore();
  EXPECT_EQ(store->GetConfig().secret_key, "");
  auto errors = logs.withMessage("Error reading protected API key, using an empty key");
  // Creating the store and GetConfig above both needed the key, yet one message is expected.
  ASSERT_EQ(errors.size(), 1u) << "logged once, not on every read";
  // Skips the mark, which begins every protected value, and looks for the first 12 characters
  // after it, so that a log quoting only part of the value is caught too.
  EXPECT_THAT(logs.text(), Not(HasSubstr(sealed.substr(SecretProtector::kMark.size(), 12))));
}

TEST_F(ConfigStoreTest, KeyWithALineBreakOrNulIsNeverUsedNorShown) {
  // The doubled backslashes leave an escape such as \n in the file, and TOML turns it into the
  // real character inside double quotes. The sealed case shows that the check has to follow
  // unprotecting: the protector accepts a line break, and the sealed text doesn't show it.
  struct Case {
    const char* name;
    std::string stored;  // as the settings file holds it
  } cases[] = {
      {"typed by hand, CR LF", "\"key\\r\\nX-Injected: 1\""},
      {"typed by hand, LF", "\"key\\nX-Injected: 1\""},
      {"typed by hand, NUL", "\"key\\u0000X-Injected\""},
      {"sealed", "'" + protector->protect("key\nX-Injected: 1").value() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture case_logs;
    test::writeText(layout.settings_file(), "secret-key = " + c.stored + "\n");
    auto store = makeStore();
    EXPECT_EQ(store->GetConfig().secret_key, "");
    // The second read is on purpose: the key stays empty and the message below is still logged
    // only once.
    EXPECT_EQ(store->GetConfig().secret_key, "");
    EXPECT_EQ(case_logs.withMessage("The API key holds a line break or NUL character, using an empty key").size(), 1u);
    // Looks for the part after the break, so a log that shows even the rest of the key fails.
    EXPECT_THAT(case_logs.text(), Not(HasSubstr("X-Injected")));
  }
}

// One thread saves two settings in turn while three others read. The two differ in server, command
// and key, so a snapshot such as a's server with b's command equals neither and is counted.
TEST_F(ConfigStoreTest, SnapshotsNeverShowAHalfDoneSave) {
  auto store = makeStore();
  Config a = store->GetConfig();
  a.server = "https://a.example";
  a.game_cmd = "a.exe";
  a.secret_key = "key-a";
  Config b = a;
  b.server = "https://b.example";
  b.game_cmd = "b.exe";
  b.secret_key = "key-b";
  // Must come before the threads start: a reader that saw the defaults would count them as a
  // mixture.
  ASSERT_TRUE(store->Save(a));
  std::atomic<bool> stop{false};
  std::atomic<int> failed_saves{0};
  // The readers stop however the saves went; a failed one is counted, never left to hang them.
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      // Even rounds save b and odd ones a, so each of the 40 saves changes all three fields.
      if (!store->Save(i % 2 ? a : b)) ++failed_saves;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mixed{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Config c = store->GetConfig();
        // Counted in an atomic and checked after the threads have ended, which keeps the test's
        // expectations on the main thread.
        if (!(c == a) && !(c == b)) ++mixed;
      }
    });
  }
  writer.join();
  // Every thread has to be joined before it goes out of scope, as destroying a joinable
  // std::thread ends the program.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(mixed, 0);
}

TEST(SettingsBaseTest, FollowsLocalAppDataThenXdgThenHome) {
  // A null pointer means that the variable is unset, "" that it is set but empty. An empty
  // LOCALAPPDATA is passed over like an unset one, and so is a relative XDG_DATA_HOME: "relative"
  // leads to /home/u/.local/share. With nothing set the result is empty.
  struct Case {
    const char *local, *xdg, *home, *expected;
  };
  // Windows has its local application-data folder and nothing else.
  const std::vector<Case> cases =
      test::kWindows ? std::vector<Case>{{"C:\\la", "/xdg", "/home/u", "C:\\la"},
                                         {nullptr, "/xdg", "/home/u", ""}}
                     : std::vector<Case>{{"/la", "/xdg", "/home/u", "/la"},
                                         {"", "/xdg", "/home/u", "/xdg"},
                                         {nullptr, "relative", "/home/u", "/home/u/.local/share"},
                                         {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
                                         {nullptr, nullptr, nullptr, ""}};
  // The environment belongs to the whole process, so the real values are kept and put back at the
  // end for the tests that follow.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    // Copied into a string, because the pointer from getenv may no longer hold once the variable
    // is changed.
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  auto set = [](const char* name, const char* value) {
    test::setEnvironment(name, value ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    // EXPECT lets the loop go on after a mismatch; an ASSERT would return before the variables are
    // restored.
    EXPECT_EQ(settingsBaseFromEnvironment(), c.expected);
  }
  for (const auto& [name, value] : saved) test::setEnvironment(name, value);
}

TEST(ConfigJsonTest, PagesRecordRoundTripsAndRejectsWrongTypes) {
  // Filled by position, so the order of Config's fields matters: two text fields that changed
  // places would still compile and show up only in the JSON below.
  Config c{"https://s", "wss://w", "/games", false, "k", "game", "info", "/l.json"};
  auto j = toJson(c);
  // Compares the whole text, so the names, their order and the types are all fixed. The key is in
  // clear in this record; the loggable one below leaves it out.
  EXPECT_EQ(j.dump(),
            R"({"server":"https://s","websocket-server":"wss://w","game-folder":"/games","auto-update":false,"secret-key":"k","game-cmd":"game","log-level":"info","log-file":"/l.json"})");
  EXPECT_EQ(configFromJson(nlohmann::json::parse(j.dump())).value(), c);
  EXPECT_FALSE(toLoggableJson(c).contains("secret-key"));
  // Wrong types are refused, not converted: "yes" is no boolean and 5 no server. A record that is
  // not an object, such as an array, fails as well.
  EXPECT_FALSE(configFromJson(nlohmann::json{{"auto-update", "yes"}}));
  EXPECT_FALSE(configFromJson(nlohmann::json{{"server", 5}}));
  EXPECT_FALSE(configFromJson(nlohmann::json::array()));
}

}  // namespace
}  // namespace orvo::config
