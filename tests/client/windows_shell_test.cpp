// The launcher on Windows: its own dialogs, shown for the core and answered the way a player would
// (by pressing a button of the real dialog window), the browser window it drives, and its end with
// the session. Needs a display (Wine draws its windows on X).

#include <windows.h>

#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "client/app.h"
#include "base/platform/files.h"
#include "base/platform/text_windows.h"
#include "client/shell/browser_shell.h"
#include "client/shell/browser_window.h"
#include "client/shell/session_end.h"
#include "tests/support/log_capture.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using platform::fromWide;
using platform::toWide;

// The dialog window with this title, once it has appeared (10 s at most). A message box is made
// hidden and shows once its buttons and default button are set: `shown` waits for that.
HWND waitForDialog(const std::wstring& title, bool shown = false) {
  for (int i = 0; i < 200; ++i) {
    // #32770 is the class Windows gives its dialogs, so another window with the same title is not
    // mistaken for one.
    HWND window = ::FindWindowW(L"#32770", title.c_str());
    if (window && (!shown || ::IsWindowVisible(window))) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Ends a message box that a failed check left open, so that the test ends instead of waiting
// on it.
template <class Future>
struct AnswerOnExit {
  // Declare the guard after the future it refers to: it is then destroyed first, and the box is
  // answered before the destructor of a std::async future blocks on its task.
  Future& done;
  std::wstring title;
  ~AnswerOnExit() {
    // A future emptied by get() is no longer valid and must not be waited on; the loop ends there,
    // as it does for a ready one.
    for (int i = 0; i < 100 && done.valid() &&
                    done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++i) {
      if (HWND dialog = ::FindWindowW(L"#32770", title.c_str())) {
        // IDNO ends a yes-or-no box and IDOK one with a single button; the guard does not know
        // which it faces, so it posts both.
        for (int id : {IDNO, IDOK}) {
          ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        }
      }
    }
  }
};

std::string text(HWND window) {
  wchar_t buffer[512] = {};
  ::GetWindowTextW(window, buffer, 512);
  return fromWide(buffer);
}

// Posts what a clicked button would send its parent. Posting returns at once, so the dialog's own
// thread handles the press and the caller has to wait for the result separately.
void press(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

class WindowsShell : public ::testing::Test {
 protected:
  // Skips without a display, but fails instead when ORVO_REQUIRE_ALL_TESTS has a value, so a run
  // that must be complete cannot pass by skipping.
  void SetUp() override {
    if (platform::environment("DISPLAY").empty()) {
      if (!platform::environment("ORVO_REQUIRE_ALL_TESTS").empty()) FAIL() << "no display for Wine's windows";
      GTEST_SKIP() << "no display for Wine's windows";
    }
  }

  // The app is built on the fixture's store, lock file and shell, so keep it in a local of the
  // test body, which is destroyed before them.
  std::unique_ptr<App> makeApp(bool show_changelog) {
    auto app = std::make_unique<App>(*settings.store, lock_file, AppOptions{.show_changelog = show_changelog});
    app->setContext(shell.get());
    return app;
  }

  test::TempDir dir;
  test::LogCapture logs;
  test::LayoutStore settings{dir.path()};
  lock::LockFile lock_file{dir / "client-update.lock"};
  // Never run: its dialogs are the system's, page or no page.
  std::unique_ptr<shell::BrowserShell> shell = shell::BrowserShell::create({});
};

TEST_F(WindowsShell, TheChangelogQuestionIsAMessageBoxWhoseAnswerReachesTheCore) {
  auto app = makeApp(true);
  // The call does not return until the box is answered, so it runs on a second thread while this
  // one plays the player.
  auto asked = std::async(std::launch::async, [&app] { app->DomReady(); });
  AnswerOnExit<decltype(asked)> answer_asked{asked, L"Show Changelog"};
  HWND dialog = waitForDialog(L"Show Changelog", true);
  ASSERT_NE(dialog, nullptr) << "no dialog titled Show Changelog";
  // 0xFFFF is the control id of a message box's text.
  EXPECT_EQ(text(::GetDlgItem(dialog, 0xFFFF)),
            "The client just updated, would you want to show the changelog?");
  EXPECT_NE(::GetDlgItem(dialog, IDYES), nullptr);
  EXPECT_NE(::GetDlgItem(dialog, IDNO), nullptr);
  EXPECT_EQ(::GetDlgItem(dialog, IDOK), nullptr);
  press(dialog, IDNO);
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("User did not want to show changelog"));
}

TEST_F(WindowsShell, ErrorsHaveOneOkButtonAndTheDefaultButtonIsHonoured) {
  auto shown = std::async(std::launch::async, [this] {
    return shell->MessageDialog({.kind = shell::DialogKind::Error,
                                 .title = "Error starting Orvo Updater Client",
                                 .message = "Orvo Updater Client is already running. This client will now close."});
  });
  AnswerOnExit<decltype(shown)> answer_shown{shown, L"Error starting Orvo Updater Client"};
  HWND dialog = waitForDialog(L"Error starting Orvo Updater Client", true);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(::GetDlgItem(dialog, IDOK), nullptr);
  EXPECT_EQ(::GetDlgItem(dialog, IDYES), nullptr);
  press(dialog, IDOK);
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(shown.get().value_or("failed"), "Ok");

  auto question = std::async(std::launch::async, [this] {
    return shell->MessageDialog({.kind = shell::DialogKind::Question, .title = "Create it?",
                                 .message = "m", .default_button = "No"});
  });
  AnswerOnExit<decltype(question)> answer_question{question, L"Create it?"};
  dialog = waitForDialog(L"Create it?", true);
  ASSERT_NE(dialog, nullptr);
  // A button's kind sits in the low bits of its style, and BS_TYPEMASK strips the other flags.
  const auto kind = [dialog](int id) { return ::GetWindowLongW(::GetDlgItem(dialog, id), GWL_STYLE) & BS_TYPEMASK; };
  EXPECT_EQ(kind(IDNO), BS_DEFPUSHBUTTON);
  EXPECT_EQ(kind(IDYES), BS_PUSHBUTTON);
  // Yes is not the default here, so getting it back proves that the press counted and not the
  // default.
  press(dialog, IDYES);
  ASSERT_EQ(question.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(question.get().value_or("failed"), "Yes");
}

// The folder dialog's edit field, where a player types or pastes a folder.
HWND findEdit(HWND dialog) {
  // The callback captures nothing, as it must convert to a plain function pointer, so the result
  // travels through the LPARAM. Null remains when no visible edit field is there yet.
  HWND found = nullptr;
  ::EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t name[32] = {};
        ::GetClassNameW(child, name, 32);
        if (std::wstring(name) != L"Edit" || !::IsWindowVisible(child)) return TRUE;
        *reinterpret_cast<HWND*>(param) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Answers the folder dialog as a player would, until `done` is ready: a freshly opened dialog
// may still be filling in its fields when the first answer arrives. A dialog that will not take
// the answer is cancelled, so that a failing test ends instead of waiting on it.
template <class Future>
bool answerFolderDialog(Future& done, const std::optional<std::filesystem::path>& folder) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HWND dialog = waitForDialog(L"Select a folder");
    if (dialog == nullptr) break;
    if (folder) {
      HWND edit = findEdit(dialog);
      // Sent and not posted: the text is in the field before the OK below is queued. With no edit
      // field yet, OK is pressed all the same and a later round can try again.
      if (edit) ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder->wstring().c_str()));
      press(dialog, IDOK);
    } else {
      press(dialog, IDCANCEL);
    }
    if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return true;
  }
  // Leaves only once the call has returned, because destroying a std::async future would block on
  // it anyway. The result is false even so, since the dialog was not answered as asked.
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (HWND dialog = ::FindWindowW(L"#32770", L"Select a folder")) press(dialog, IDCANCEL);
  }
  return false;
}

TEST_F(WindowsShell, TheFolderChosenInWindowsFolderDialogReachesSelectDirectory) {
  auto app = makeApp(false);
  // Spaces and a letter outside ASCII show whether the path survives the trip from the dialog
  // through text and back.
  const auto chosen_folder = dir / "Spiele für Tolvenar";
  std::filesystem::create_directories(chosen_folder);
  auto chosen = std::async(std::launch::async, [&app] { return app->SelectDirectory(); });
  ASSERT_TRUE(answerFolderDialog(chosen, chosen_folder)) << "the folder dialog did not take the folder";
  EXPECT_EQ(pathFromText(chosen.get()), chosen_folder);

  auto cancelled = std::async(std::launch::async, [&app] { return app->SelectDirectory(); });
  ASSERT_TRUE(answerFolderDialog(cancelled, std::nullopt));
  // Cancelling yields empty text, not an error.
  EXPECT_EQ(cancelled.get(), "");
}

TEST_F(WindowsShell, TheBrowsersWindowHidesShowsOwnsDialogsAndClosesWithItsProcess) {
  auto started = shell::BrowserProcess::start(ORVO_TEST_WINDOW, {"Orvo Updater Client"});
  ASSERT_TRUE(started) << started.error().text();
  auto& browser = **started;
  auto ended = std::async(std::launch::async, [&browser] { return browser.waitForEnd(); });
  HWND window = nullptr;
  for (int i = 0; i < 200 && !(window = static_cast<HWND>(browser.dialogOwner())); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(window, nullptr) << "the window never showed";
  EXPECT_EQ(text(window), "Orvo Updater Client");
  browser.hide();
  EXPECT_FALSE(::IsWindowVisible(window));
  browser.show();
  EXPECT_TRUE(::IsWindowVisible(window));
  browser.close(std::chrono::seconds(10));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto end = ended.get();
  EXPECT_EQ(end.status, 0) << "closed by force rather than by its window";
  EXPECT_FALSE(end.killed);
}

// The top-level window of a class that belongs to a process, once it has appeared.
HWND waitForWindowOf(DWORD pid, const wchar_t* window_class) {
  for (int i = 0; i < 600; ++i) {
    HWND found = nullptr;
    // Each search resumes after the window found last, walking the top-level windows of the class
    // until one has the right owner; another process may have a window of the same class.
    while ((found = ::FindWindowExW(nullptr, found, window_class, nullptr)) != nullptr) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(found, &owner);
      if (owner == pid) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

TEST_F(WindowsShell, TheLauncherIsAWindowProgramThatShutsDownWithTheSession) {
  // The PE header's subsystem: 2 is a window program, 3 a console program.
  const std::string image = platform::readFile(pathFromText(ORVO_CLIENT_EXE)).value_or("");
  // An unreadable file came back as an empty string and stops here; the size also keeps the read
  // at 0x3C within the image.
  ASSERT_GT(image.size(), 0x200u);
  std::uint32_t pe = 0;
  // The four bytes at 0x3C give the offset of the PE signature.
  std::memcpy(&pe, image.data() + 0x3C, 4);
  std::uint16_t subsystem = 0;
  // The optional header follows the 4-byte signature and the 20-byte file header, and the
  // subsystem lies 68 bytes into it. With pe at 0x80 the two bytes are read at 0xDC.
  std::memcpy(&subsystem, image.data() + pe + 24 + 68, 2);
  EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  // A launcher of its own folder: its lock and log lie beside it.
  const auto exe = dir / "orvo-updater-client.exe";
  std::filesystem::copy_file(pathFromText(ORVO_CLIENT_EXE), exe);
  std::filesystem::create_directories(dir / "appdata");
  // Quoted because the path may hold spaces, and kept in a writable string because CreateProcessW
  // may change the buffer.
  std::wstring command_line = L"\"" + exe.wstring() + L"\" --browser";
  // The block is a run of name=value entries, each ended by a null, with one more null after the
  // last: A=1, null, B=2, null, null.
  std::wstring environment;
  for (const auto& [name, value] : {std::pair{"LOCALAPPDATA", dir / "appdata"},
                                    std::pair{"ORVO_BROWSER_ADDRESS_FILE", dir / "address"}}) {
    environment += toWide(name) + L"=" + value.wstring() + L'\0';
  }
  for (const char* name : {"SystemRoot", "PATH", "TEMP", "TMP", "DISPLAY", "WINEDEBUG"}) {
    environment += toWide(name) + L"=" + toWide(platform::environment(name)) + L'\0';
  }
  environment += L'\0';
  STARTUPINFOW info{sizeof info};
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, environment.data(), dir.path().c_str(), &info,
                               &process));
  ::CloseHandle(process.hThread);
  // Call this once and last: it closes the process handle that the wait and the exit code need.
  const auto end = [&] {
    ::TerminateProcess(process.hProcess, 9);
    ::CloseHandle(process.hProcess);
  };
  HWND session = waitForWindowOf(process.dwProcessId, shell::kSessionWindowClass);
  // ASSERT_NE leaves the test at once, so the process has to be ended before it.
  if (session == nullptr) end();
  ASSERT_NE(session, nullptr) << "the launcher has no window for the session's end";
  // Waits until the launcher has its lock file; without this, the file's absence at the end would
  // prove nothing.
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "client-update.lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "client-update.lock"));

  // The two messages Windows sends at a log-off, in its order: the first asks and expects TRUE,
  // the second says the session is ending. The answer stays 0 if the first times out, which fails
  // the check.
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  EXPECT_EQ(answer, TRUE);
  ::SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  const bool ended = ::WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  end();
  ASSERT_TRUE(ended) << "the launcher kept running after the session ended";
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "client-update.lock"));
  const std::string log = platform::readFile(dir / "log.json").value_or("");
  EXPECT_THAT(log, ::testing::HasSubstr(R"("reason":"log-off","time")"));
  EXPECT_THAT(log, ::testing::HasSubstr("OnShutdown called"));
}

}  // namespace
}  // namespace orvo
