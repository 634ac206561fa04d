/*
 * Drives the launcher's start-up and page-ready steps against a temporary store, a lock file and a
 * fake shell, and checks the dialogs, exit status, lock text and log messages that result. The
 * lock tests write a process signature to the file or leave it absent, run Startup, or
 * ClaimInstance and then Startup, and read the file back. The exit hook given to each App only
 * records the status, so code after a requested exit still runs and can be checked. The changelog
 * test skips the lock and calls DomReady on a context it sets itself.
 */
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/app.h"
#include "client/lock/process.h"
#include "client/shell/fake_shell.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the text of a lock file: process id, comma, Unix seconds, so 42 and 1700000000 give
// "42,1700000000". No spaces may be added, since "1 , 2" counts as unreadable in the test of fatal
// contents below.
std::string signature(std::int64_t pid, std::int64_t seconds) {
  return std::to_string(pid) + "," + std::to_string(seconds);
}

class AppLifecycleTest : public ::testing::Test {
 protected:
  // The exit hook captures the fixture, so an App made here must not outlive the test. Because the
  // hook returns, a test sees everything App does after asking to exit.
  App makeApp(bool show_changelog = false) {
    return App(*settings.store, lock_file,
               {.show_changelog = show_changelog, .exit_process = [this](int s) { exit_status = s; }});
  }

  // Titles come in the order shown, so comparing the whole list also catches an extra or repeated
  // dialog.
  std::vector<std::string> dialogTitles() {
    std::vector<std::string> out;
    for (const auto& d : shell.dialogs) out.push_back(d.title);
    return out;
  }

  // Members are built in the order written: the store needs this folder, the layout reference
  // needs the store, and the lock path needs the layout. Reordering them would use objects that
  // are not yet built.
  test::TempDir dir;
  test::LogCapture logs;
  test::LayoutStore settings{dir.path()};
  const test::StoreLayout& layout = settings.layout;
  lock::LockFile lock_file{layout.exe_dir() / "client-update.lock"};
  shell::FakeShell shell;
  // Empty until the exit hook is called, which tells "no exit asked for" apart from an exit with
  // status 0.
  std::optional<int> exit_status;
};

TEST_F(AppLifecycleTest, NoLockFileWritesOneWithoutADialog) {
  App app = makeApp();
  app.Startup(&shell, "0.1.0-1");
  EXPECT_EQ(app.context(), &shell);
  EXPECT_TRUE(shell.dialogs.empty());
  EXPECT_FALSE(exit_status);
  EXPECT_EQ(lock_file.readFileSignature().value().pid, test::currentProcessId());
  auto started = logs.withMessage("Starting Orvo Updater Client");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["version"], "0.1.0-1");
}

TEST_F(AppLifecycleTest, StaleLockIsReportedOnceAndReplaced) {
  // Stays alive through the loop, so the second signature names a process that really runs and
  // only its time can give it away.
  test::IdleProcess running;
  // The second time lies 600 seconds before the machine booted: with the clock at 10000 and an
  // uptime of 1000, boot was at 9000 and the stamp is 8400. No process running now can have
  // written it.
  for (const std::string& stale :
       {signature(test::endedProcessId(), std::time(nullptr)),
        signature(running.id(), std::time(nullptr) - lock::uptimeSeconds() - 600),
        // a killed launcher whose number this launcher got again
        signature(test::currentProcessId(), std::time(nullptr))}) {
    SCOPED_TRACE(stale);
    // The shell is shared by the three rounds; without this, earlier warnings would still be in
    // the list.
    shell.dialogs.clear();
    test::writeText(lock_file.path(), stale);
    makeApp().Startup(&shell, "v");
    EXPECT_THAT(dialogTitles(), ElementsAre("Warning"));
    EXPECT_EQ(shell.dialogs[0].kind, shell::DialogKind::Warning);
    EXPECT_EQ(shell.dialogs[0].message,
              "Orvo Updater Client seems to have crashed during a self update...");
    EXPECT_FALSE(exit_status);
    EXPECT_EQ(lock_file.readFileSignature().value().pid, test::currentProcessId());
    std::filesystem::remove(lock_file.path());
  }
  // The log capture belongs to the fixture, so the count covers all three rounds, one message
  // each.
  EXPECT_EQ(logs.withMessage("Lock file exists, but another instance is not running").size(), 3u);
}

TEST_F(AppLifecycleTest, RunningInstanceMeansDialogThenExitOneLeavingItsFile) {
  test::IdleProcess other;
  // A live process and a current time together make the lock count as held, unlike either stale
  // mix in the test above.
  const std::string theirs = signature(other.id(), std::time(nullptr));
  test::writeText(lock_file.path(), theirs);
  makeApp().Startup(&shell, "v");
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].kind, shell::DialogKind::Error);
  EXPECT_EQ(shell.dialogs[0].title, "Error starting Orvo Updater Client");
  EXPECT_EQ(shell.dialogs[0].message,
            "Orvo Updater Client is already running. This client will now close.");
  EXPECT_EQ(exit_status, 1);
  // The file must keep the other process's exact text; overwriting it would take the lock from an
  // instance that still runs.
  EXPECT_EQ(test::readText(lock_file.path()), theirs);
  EXPECT_EQ(logs.withMessage("Another instance of the client is running, exiting...").size(), 1u);
}

// The launcher claims its lock before any shell serves a page; what the claim found is shown
// once the start-up hook has a window.
TEST_F(AppLifecycleTest, ClaimTakesTheLockAtOnceAndLeavesTheDialogToStartup) {
  test::IdleProcess other;
  const std::string theirs = signature(other.id(), std::time(nullptr));
  // An empty lock means no file is written before the claim. The dialogs and exit status are those
  // expected after Startup, not after the claim.
  struct Case {
    const char* name;
    std::optional<std::string> lock;
    InstanceClaim claim;
    std::vector<std::string> dialogs;
    std::optional<int> exit;
  } cases[] = {
      {"no lock", std::nullopt, InstanceClaim::Claimed, {}, std::nullopt},
      {"crashed", signature(test::endedProcessId(), std::time(nullptr)), InstanceClaim::ClaimedAfterCrash,
       {"Warning"}, std::nullopt},
      {"running", theirs, InstanceClaim::AnotherRunning, {"Error starting Orvo Updater Client"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.dialogs.clear();
    exit_status.reset();
    // The round before leaves a signature in the file. Removing a file that is not there is no
    // error, so the first round passes through here too.
    std::filesystem::remove(lock_file.path());
    if (c.lock) test::writeText(lock_file.path(), *c.lock);
    App app = makeApp();
    EXPECT_EQ(app.ClaimInstance("v"), c.claim);
    // The claim must stay silent even when it found a crash or a running instance; its finding is
    // kept in the App until Startup.
    EXPECT_TRUE(shell.dialogs.empty());
    if (c.claim == InstanceClaim::AnotherRunning) {
      EXPECT_EQ(test::readText(lock_file.path()), theirs);
    } else {
      EXPECT_EQ(lock_file.readFileSignature().value().pid, test::currentProcessId());
    }
    // The hook neither claims again nor touches the lock.
    const std::string held = test::readText(lock_file.path());
    // Startup turns the stored finding into its dialog: a warning after a crash, or an error and
    // exit status 1 when another instance runs.
    app.Startup(&shell, "v");
    EXPECT_EQ(dialogTitles(), c.dialogs);
    EXPECT_EQ(exit_status, c.exit);
    EXPECT_EQ(test::readText(lock_file.path()), held);
  }
  // One message per App, the refused one included. If Startup logged it again after the claim,
  // there would be six.
  EXPECT_EQ(logs.withMessage("Starting Orvo Updater Client").size(), 3u);
}

TEST_F(AppLifecycleTest, UnreadableLockIsFatalWithoutADialog) {
  // The contents break the "pid,seconds" form in different ways: no numbers, one part, three
  // parts, and spaces around the comma.
  for (const char* content : {"garbage", "1", "1,2,3", "1 , 2"}) {
    SCOPED_TRACE(content);
    // The statement runs in a child process, whose standard error is matched against the text,
    // hence the log sink on descriptor 2. The fixture's exit hook would only record a status, so
    // code 1 needs the process to end for real. Should Startup return, the child ends with 3 after
    // a dialog or 0 without one, and both fail the test.
    EXPECT_EXIT(
        {
          test::writeText(lock_file.path(), content);
          log::setDestination(log::makeFdSink(2), log::Format::Json);
          makeApp().Startup(&shell, "v");
          if (!shell.dialogs.empty()) std::_Exit(3);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "Error checking if another instance is running");
    // Windows runs the dying statement in a new process, whose test folder is another one.
    if (!test::kWindows) {
      // Here the child is a fork that wrote into this test's own folder, so the parent can check
      // that the unreadable text was left as it was.
      EXPECT_EQ(test::readText(lock_file.path()), content);
    }
  }
}

TEST_F(AppLifecycleTest, ChangelogOfferFollowsTheAnswer) {
  struct Case {
    const char* name;
    bool flag;
    // Nothing here means that no dialog is expected, so no answer is queued. A failed dialog
    // counts as a yes: the last case still navigates.
    std::optional<Result<std::string>> answer;
    bool navigates;
    const char* last_log;
  } cases[] = {
      {"not updated", false, std::nullopt, false, "Launching normally, not updated"},
      {"yes", true, Result<std::string>("Yes"), true, "User wants to show changelog"},
      {"no", true, Result<std::string>("No"), false, "User did not want to show changelog"},
      {"closed", true, Result<std::string>("Cancel"), false, "User did not want to show changelog"},
      {"dialog failed", true, Result<std::string>(fail("no window")), true,
       "User wants to show changelog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each round makes the last event below belong to this case alone.
    test::LogCapture case_logs;
    shell::FakeShell page;
    if (c.answer) page.answerNextDialog(*c.answer);
    App app = makeApp(c.flag);
    // Takes the place of Startup, which would set the context but also deal with the lock.
    app.setContext(&page);
    app.DomReady();
    EXPECT_EQ(page.dialogs.size(), c.flag ? 1u : 0u);
    if (c.flag) {
      EXPECT_EQ(page.dialogs[0].kind, shell::DialogKind::Question);
      EXPECT_EQ(page.dialogs[0].title, "Show Changelog");
      EXPECT_EQ(page.dialogs[0].message,
                "The client just updated, would you want to show the changelog?");
    }
    // Must stop the test on a mismatch, because the first script is read next.
    ASSERT_EQ(page.scripts.size(), c.navigates ? 1u : 0u);
    if (c.navigates) {
      EXPECT_THAT(page.scripts[0],
                  HasSubstr("navigateToPath('/game-client-updating?showChangelog=launcher')"));
      // The script also carries a message for a page that lacks the navigation function.
      EXPECT_THAT(page.scripts[0], HasSubstr("navigateToPath function not found on window"));
    }
    auto events = case_logs.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["message"], c.last_log);
  }
}

}  // namespace
}  // namespace orvo
