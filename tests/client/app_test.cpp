/*
 * Checks how App validates, stores and returns settings, asks for a folder, describes the system
 * and lists start warnings. Most tests take the current configuration, change a few fields, save
 * it, and then compare the returned result with the dialogs that the fake shell recorded. Answers
 * to dialogs are queued on the shell before the call that opens them. The fixture sets the shell
 * as context directly instead of calling Startup, so no lock handling takes part.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>

#include "base/path_text.h"
#include "client/app.h"
#include "client/shell/fake_shell.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class AppTest : public ::testing::Test {
 protected:
  // App is built here, once the store and the lock file exist, and gets its context at once
  // because its questions and errors are shown through the shell.
  void SetUp() override {
    app = std::make_unique<App>(*settings.store, lock_file);
    app->setContext(&shell);
  }

  // Comes first because the store and the lock path are both made from it.
  test::TempDir dir;
  test::LogCapture logs;
  test::LayoutStore settings{dir.path()};
  const test::StoreLayout& layout = settings.layout;
  shell::FakeShell shell;
  lock::LockFile lock_file{dir / "client-update.lock"};
  // Declared last, so it is destroyed first, while the store, lock file and shell it was given
  // still exist.
  std::unique_ptr<App> app;
};

TEST_F(AppTest, SaveConfigurationRefusesBadRecordsWithADialog) {
  // The message is expected twice, as the returned error's text and as the error dialog's text.
  struct Case {
    const char* name;
    std::string game_folder;
    std::string key;
    std::string message;
    bool offered_to_create;  // the player answered "No"
  } cases[] = {
      {"missing folder, not created", pathText(dir / "nope"), "k",
       "Game folder does not exist at " + pathText(dir / "nope"), true},
      {"empty folder", "", "k", "Game folder does not exist at ", false},
      {"key with line break", pathText(dir.path()), "k\r\nX-Injected: 1",
       "The API key must not contain line breaks or NUL characters", false},
      {"key with NUL", pathText(dir.path()), std::string("k\0x", 3),
       "The API key must not contain line breaks or NUL characters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.dialogs.clear();
    // Queued only where a question is expected. An empty folder name gets no offer, since there is
    // no path to create.
    if (c.offered_to_create) shell.answerNextDialog(std::string("No"));
    config::Config record = app->GetConfiguration();
    record.game_folder = c.game_folder;
    // The key with a NUL is built with an explicit length of 3; made from a plain C string it
    // would end at the NUL and arrive as a valid "k".
    record.secret_key = c.key;
    auto saved = app->SaveConfiguration(record);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.message);
    // A declined offer leaves two dialogs, the question and then the error; the other cases show
    // the error alone. That is why the error is looked up as the last one.
    ASSERT_EQ(shell.dialogs.size(), c.offered_to_create ? 2u : 1u);
    if (c.offered_to_create) {
      EXPECT_EQ(shell.dialogs[0].kind, shell::DialogKind::Question);
    }
    EXPECT_EQ(shell.dialogs.back().kind, shell::DialogKind::Error);
    EXPECT_EQ(shell.dialogs.back().title, "Error saving configuration");
    EXPECT_EQ(shell.dialogs.back().message, c.message);
    // A refusal comes before anything is written: neither a settings file nor the declined folder
    // may appear.
    EXPECT_FALSE(fs::exists(layout.settings_file()));
    EXPECT_FALSE(fs::exists(dir / "nope"));
  }
}

// A game folder chosen before the game is installed: the player is offered to create it, and a
// yes makes the folder, with the folders above it, and saves.
TEST_F(AppTest, SaveConfigurationOffersToCreateAMissingGameFolder) {
  // Both levels are missing, so creating only the last folder would fail.
  const fs::path wanted = dir / "games" / "tolvenar";
  shell.answerNextDialog(std::string("Yes"));
  config::Config record = app->GetConfiguration();
  record.game_folder = pathText(wanted);
  ASSERT_TRUE(app->SaveConfiguration(record));
  // The question is the only dialog; a successful save shows nothing more.
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Create the game folder?");
  EXPECT_THAT(shell.dialogs[0].message, HasSubstr(pathText(wanted)));
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(app->GetConfiguration().game_folder, pathText(wanted));
}

TEST_F(AppTest, SaveConfigurationWritesTheKeyProtectedAndReturnsItPlain) {
  config::Config record = app->GetConfiguration();
  record.game_folder = pathText(dir.path());
  record.secret_key = "page-entered-key";
  // An ordinary setting that must appear readable in the file, which shows that protection is
  // applied to the key and not to the whole file.
  record.log_file = "stdout";
  ASSERT_TRUE(app->SaveConfiguration(record));
  EXPECT_TRUE(shell.dialogs.empty());
  const std::string file = test::readText(layout.settings_file());
  // Three places are checked for the plain key: it must be absent from the file and the log, yet
  // come back unchanged from GetConfiguration and in the JSON made from it.
  EXPECT_THAT(file, Not(HasSubstr("page-entered-key")));
  EXPECT_THAT(file, HasSubstr("log-path = 'stdout'"));
  EXPECT_EQ(app->GetConfiguration().secret_key, "page-entered-key");
  EXPECT_EQ(config::toJson(app->GetConfiguration())["secret-key"], "page-entered-key");
  EXPECT_THAT(logs.text(), Not(HasSubstr("page-entered-key")));
}

TEST_F(AppTest, FailedSaveShowsItsErrorAndReturnsIt) {
  // A folder where the settings file should be makes the write fail.
  fs::create_directories(layout.settings_file());
  // A second store is opened after the folder has taken the settings file's place. It uses the
  // same protector and base folder as the fixture's store.
  auto broken_store = config::ConfigStore::create({.executable_dir = layout.exe_dir(),
                                                   .settings_base = pathText(layout.base()),
                                                   .protector = settings.protector.get()});
  App broken(*broken_store, lock_file);
  broken.setContext(&shell);
  config::Config record = broken.GetConfiguration();
  // An existing folder gets the record past validation, so the failure can only come from the
  // write.
  record.game_folder = pathText(dir.path());
  auto saved = broken.SaveConfiguration(record);
  ASSERT_FALSE(saved);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Error saving configuration");
  EXPECT_EQ(shell.dialogs[0].message, saved.error().text());
  EXPECT_EQ(logs.withMessage("Error writing config file").size(), 1u);
}

TEST_F(AppTest, SelectDirectoryReturnsTheChoiceOrEmpty) {
  shell.answerNextDirectory(std::string("/games/tolvenar"));
  EXPECT_EQ(app->SelectDirectory(), "/games/tolvenar");
  // An empty string stands for a cancelled picker, which is not an error and so brings no dialog.
  shell.answerNextDirectory(std::string());
  EXPECT_EQ(app->SelectDirectory(), "");
  EXPECT_TRUE(shell.dialogs.empty()) << "a cancel shows nothing";
  EXPECT_EQ(shell.directory_titles, (std::vector<std::string>{"Select a folder", "Select a folder"}));

  // A failing picker also returns an empty string, so the caller cannot tell it from a cancel; the
  // difference shows only in the dialog and the log.
  shell.answerNextDirectory(fail("portal unavailable"));
  EXPECT_EQ(app->SelectDirectory(), "");
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Error selecting directory");
  EXPECT_EQ(shell.dialogs[0].message, "Error: portal unavailable");
  auto errors = logs.withMessage("Error selecting directory");
  ASSERT_EQ(errors.size(), 1u);
  // The log field holds the bare error, while the dialog puts "Error: " before it.
  EXPECT_EQ(errors[0]["error"], "portal unavailable");
}

// The computer's name as the system's own tools give it.
std::string expectedHostName() {
#ifdef _WIN32
  const char* name = std::getenv("COMPUTERNAME");
  return name ? name : "";
#else
  // The buffer is zeroed and one byte is held back from the call, so the text ends properly even
  // if a long name is cut at 255 characters.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
#endif
}

TEST_F(AppTest, SystemInfoReportsHostOsAndAmd64) {
  const std::string host = expectedHostName();
  // An empty name would let the comparison below pass without proving anything.
  ASSERT_FALSE(host.empty());
  // Comparing the dumped text of an ordered object checks the order of the keys as well as their
  // values.
  EXPECT_EQ(toJson(app->GetSystemInfo()).dump(),
            nlohmann::ordered_json(
                {{"hostname", host}, {"os", test::kWindows ? "windows" : "linux"}, {"arch", "amd64"}})
                .dump());
}

// Started with administrator rights, the pages hear that files written now may later be out of a
// normal start's reach. Wine gives its programs an administrator's elevated token, as "Run as
// administrator" does; a Linux start has no such rights to warn of.
// Warnings found before the window opens (a launcher update put back) come first.
TEST_F(AppTest, StartWarningsNameAnUpdatePutBackAndAnElevatedStart) {
  // Two Apps on the same store: the fixture's has no earlier warnings, this one starts with one,
  // so the order of earlier and elevated warnings can be seen.
  App after_roll_back(*settings.store, lock_file, {.start_warnings = {kRolledBackWarning}});
  const auto warnings = app->StartWarnings();
  const auto with_earlier = after_roll_back.StartWarnings();
  // Under Wine the start is known to be elevated, and on Linux the warning never applies, so both
  // have exact expectations. On Windows itself the result depends on how the tests were started,
  // and nothing is asserted.
  if (test::kWindows && test::underWine()) {
    EXPECT_THAT(warnings, ::testing::ElementsAre(kElevatedWarning));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("Run as administrator"));
    EXPECT_THAT(with_earlier, ::testing::ElementsAre(kRolledBackWarning, kElevatedWarning));
  } else if (!test::kWindows) {
    EXPECT_TRUE(warnings.empty());
    EXPECT_THAT(with_earlier, ::testing::ElementsAre(kRolledBackWarning));
  }
}

}  // namespace
}  // namespace orvo
