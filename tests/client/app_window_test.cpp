// The app-mode window's decisions that do not need a browser: which browser, how the entry page
// is served in it, and which links leave it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "client/shell/app_window_shell.h"
#include "client/shell/browser_choice.h"
#include "client/shell/launch_page.h"
#include "client/shell/window_page.h"
#include "tests/support/temp_dir.h"

namespace orvo::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A machine described by what it has installed.
struct Machine {
  // A path, or "none" for no app-mode window; empty leaves the choice to what is installed.
  std::string chosen_by_user;
  std::map<std::string, std::string> on_path;     // program -> path
  std::map<std::string, std::string> registered;  // executable -> App Paths value
  std::map<std::string, std::string> folders;     // variable -> folder
  std::set<std::string> files;

  // The lambdas hold `this` and read the maps when they are called, so the Machine must outlive
  // the facts made from it. In the test below the machines sit in the case table, which outlasts
  // each call.
  BrowserInstallFacts facts() const {
    return {
        .chosen_by_user = chosen_by_user,
        .find_on_path =
            [this](std::string_view program) -> std::optional<std::string> {
          auto it = on_path.find(std::string(program));
          if (it == on_path.end()) return std::nullopt;
          return it->second;
        },
        .registered_app_path =
            [this](std::string_view exe) -> std::optional<std::string> {
          auto it = registered.find(std::string(exe));
          if (it == registered.end()) return std::nullopt;
          return it->second;
        },
        .folder =
            [this](std::string_view variable) {
              // An unset variable reads as an empty string, not as a missing value. The case with
              // no folders in the environment relies on this: Edge's file exists there, yet no
              // browser may be found.
              auto it = folders.find(std::string(variable));
              return it == folders.end() ? std::string() : it->second;
            },
        .is_file = [this](const std::string& path) { return files.contains(path); },
    };
  }
};

const std::string kEdgeX86 = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
const std::string kChrome = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
const std::string kUserChrome = R"(C:\Users\Ana\AppData\Local\Google\Chrome\Application\chrome.exe)";
const std::string kOddEdge = R"(D:\Apps\Edge\msedge.exe)";

// The (x86) folder ends with a backslash and the others do not. Files are looked up by their exact
// text, so the chooser must join both forms with a single backslash to arrive at kEdgeX86.
const std::map<std::string, std::string> kWindowsFolders = {
    {"ProgramFiles", R"(C:\Program Files)"},
    {"ProgramFiles(x86)", R"(C:\Program Files (x86)\)"},
    {"LOCALAPPDATA", R"(C:\Users\Ana\AppData\Local)"},
};

// A Machine field that a case leaves out is empty, so each row states just the facts that matter
// to it. Some rows add a fact that must lose: a registered Edge wins over the one in the usual
// folder, a Chromium on the PATH does not count on Windows, and a chosen browser that is gone
// gives no browser rather than falling back to an installed one.
TEST(ChooseBrowser, FollowsEachSystemsOrderOverWhatIsInstalled) {
  struct Case {
    const char* what;
    BrowserSystem system;
    Machine machine;
    std::optional<std::string> expected;
  } cases[] = {
      {"Windows: Edge in its usual folder", BrowserSystem::Windows,
       {.folders = kWindowsFolders, .files = {kEdgeX86, kChrome}}, kEdgeX86},
      {"Windows: Edge where its registration says", BrowserSystem::Windows,
       {.registered = {{"msedge.exe", kOddEdge}}, .folders = kWindowsFolders, .files = {kOddEdge, kEdgeX86}},
       kOddEdge},
      {"Windows: a quoted registration", BrowserSystem::Windows,
       {.registered = {{"msedge.exe", "\"" + kOddEdge + "\""}}, .files = {kOddEdge}}, kOddEdge},
      {"Windows: a registration that outlived the uninstall is passed over", BrowserSystem::Windows,
       {.registered = {{"msedge.exe", kOddEdge}}, .folders = kWindowsFolders, .files = {kChrome}}, kChrome},
      {"Windows: Chrome installed for the user only", BrowserSystem::Windows,
       {.folders = kWindowsFolders, .files = {kUserChrome}}, kUserChrome},
      {"Windows: no Chromium-family browser", BrowserSystem::Windows,
       {.on_path = {{"chromium", "/usr/bin/chromium"}}, .folders = kWindowsFolders}, std::nullopt},
      {"Windows: no folders in the environment", BrowserSystem::Windows, {.files = {kEdgeX86}},
       std::nullopt},
      {"Linux: Chromium before Chrome", BrowserSystem::Linux,
       {.on_path = {{"google-chrome", "/usr/bin/google-chrome"}, {"chromium", "/usr/bin/chromium"}}},
       "/usr/bin/chromium"},
      {"Linux: Ubuntu's name for Chromium", BrowserSystem::Linux,
       {.on_path = {{"chromium-browser", "/usr/bin/chromium-browser"}}}, "/usr/bin/chromium-browser"},
      {"Linux: Chrome alone", BrowserSystem::Linux,
       {.on_path = {{"google-chrome-stable", "/opt/google/chrome/chrome"}}}, "/opt/google/chrome/chrome"},
      {"Linux: Windows' facts do not count", BrowserSystem::Linux,
       {.folders = kWindowsFolders, .files = {kEdgeX86}}, std::nullopt},
      {"the user's choice wins", BrowserSystem::Linux,
       {.chosen_by_user = "/opt/my/chrome", .on_path = {{"chromium", "/usr/bin/chromium"}},
        .files = {"/opt/my/chrome"}},
       "/opt/my/chrome"},
      {"the user's choice must exist", BrowserSystem::Linux,
       {.chosen_by_user = "/opt/gone", .on_path = {{"chromium", "/usr/bin/chromium"}}}, std::nullopt},
      {"\"none\" means no app-mode window", BrowserSystem::Windows,
       {.chosen_by_user = "none", .folders = kWindowsFolders, .files = {kEdgeX86}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = chooseBrowser(c.system, c.machine.facts());
    // Stops the test on a mismatch, so that the expected value read below is known to be there
    // whenever a choice was made.
    ASSERT_EQ(choice.has_value(), c.expected.has_value());
    if (choice) {
      EXPECT_EQ(choice->executable, *c.expected);
    }
  }
}

TEST(WindowPage, CarriesTheWindowsTitleAndBackground) {
  const std::string index =
      "<!DOCTYPE html><html><head><title>orvo-updater</title><meta charset=\"utf-8\"></head>"
      "<body><div id=\"q-app\"></div></body></html>";
  // The title holds angle brackets to show that it is escaped before it goes into the page. The
  // alpha of 255 must come out as the CSS fraction 1.000, while the other three numbers stay as
  // they are.
  const std::string page = windowEntryPage(index, "Orvo <Updater> Client", {27, 38, 54, 255});
  EXPECT_THAT(page, HasSubstr("<title>Orvo &lt;Updater&gt; Client</title><meta charset"));
  EXPECT_THAT(page, Not(HasSubstr("orvo-updater")));
  // The style must be the last thing in the head, right before its closing tag.
  EXPECT_THAT(page, HasSubstr("<style>html{background-color:rgba(27,38,54,1.000)}</style></head>"));
  EXPECT_THAT(page, HasSubstr("<body><div id=\"q-app\"></div></body>"));
}

// The scheme is compared without regard to case, and it is not enough by itself: an https address
// is still refused when it holds a space or a line break, or when it is far too long (5020
// characters in the last case).
TEST(WindowPage, OnlyWebAddressesLeaveForTheSystemBrowser) {
  struct Case {
    std::string address;
    bool outside;
  } cases[] = {
      {"https://blog.example.org/tolvenar", true},
      {"HTTP://git.example.org/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"https://example.org/ --new-window", false},
      {"https://example.org/\n", false},
      {"https://example.org/" + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOutsideLink(c.address), c.outside) << c.address;
  }
}

TEST(AppWindowArguments, AnAppWindowOfItsOwnProfileAndSize) {
  const auto args = appWindowArguments("http://127.0.0.1:5/s/index.html", "/data/browser-window", 1024, 768);
  // A superset match: further switches and another order are allowed, but these three must each be
  // one whole argument.
  EXPECT_THAT(args, ::testing::IsSupersetOf({std::string("--app=http://127.0.0.1:5/s/index.html"),
                                             std::string("--user-data-dir=/data/browser-window"),
                                             std::string("--window-size=1024,768")}));
}

#ifndef _WIN32
// The page that carries the address's secret lies in the browser's profile folder: one that was
// there before, made by another user or pointing at theirs, must not receive it.
TEST(LaunchPage, GoesOnlyIntoAFolderOfThePlayersAlone) {
  namespace fs = std::filesystem;
  // `before` prepares the folder, and for the link case its target, before the page is written;
  // `written` says whether the page may go there.
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> before;
    bool written;
  } cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, true},
      {"the player's, open to all",
       [](const fs::path& f, const fs::path&) {
         fs::create_directories(f);
         // Set explicitly, because the mode of a newly created folder is narrowed by the umask and
         // the test needs one that really is open to all.
         fs::permissions(f, fs::perms(0777));
       },
       true},
      {"a link to a folder open to all",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directories(e);
         fs::permissions(e, fs::perms(0777));
         fs::create_directory_symlink(e, f);
       },
       true},
      {"another user's",
       [](const fs::path& f, const fs::path&) {
         fs::create_directories(f);
         fs::permissions(f, fs::perms(0777));
         // Giving a folder away takes privileges. Where that fails the folder is removed again,
         // which leaves `foreign` false below and the case skipped.
         if (::chown(f.c_str(), 65534, 65534) != 0) fs::remove(f);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path folder = dir / "browser-window";
    const fs::path elsewhere = dir / "theirs";
    c.before(folder, elsewhere);
    struct stat st {};
    // Worked out before the page is written, since that call may replace or change the folder.
    // lstat looks at the entry itself, so a link is not mistaken for the folder it points to.
    const bool foreign =
        ::lstat(folder.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid != ::geteuid();
    auto page = writeLaunchPage(folder, "http://127.0.0.1:1/secret/index.html");
    if (!c.written && !foreign) continue;  // not root: no folder of another user could be made
    EXPECT_EQ(static_cast<bool>(page), c.written) << (page ? "" : page.error().text());
    // Matters for the link case: the page must not have followed the link into the folder behind
    // it. In the other cases that folder does not exist, so the check holds by itself.
    EXPECT_FALSE(fs::exists(elsewhere / "open-launcher.html"));
    if (!c.written) {
      EXPECT_FALSE(fs::exists(folder / "open-launcher.html"));
      continue;
    }
    // lstat again, so that a link left in place would fail the directory check: the link has to
    // have given way to a real folder.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700, even for
    // the folder that began as 0777.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(fs::status(*page).permissions() & fs::perms::all, fs::perms(0600));
  }
}
#endif

}  // namespace
}  // namespace orvo::shell
