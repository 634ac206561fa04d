/*
 * Checks how a launcher replaces itself: it compares its version with the service's release, asks
 * the player, downloads the verified files to a temporary folder and hands over to the helper
 * found there. SelfUpdate builds an Updater whose helper start and process exit are callbacks that
 * record their arguments, so a test runs on where a real launcher would end. SelfUpdateTest signs
 * and publishes release 2.0 and serves it. Answers to dialogs have to be queued before Startup,
 * which asks during the call. The last test checks the command line of the Windows hand-off by
 * itself.
 */
#include <cctype>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/sha256.h"
#include "client/bindings.h"
#include "base/platform/handoff.h"
#include "client/shell/bridge.h"
#include "client/shell/fake_shell.h"
#include "client/update/updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The public half of the signing key that SetUp copies into the service's data. The two have to be
// changed together, or launchers built with this one refuse the releases published there.
constexpr const char* kTestKey = "e50f7e266aed97499eda04ab2c03d9229be79773be268766e0cc5459a647076c";

// What the updater passed to start_helper, unchanged: directory still has the quotes the updater
// put around it.
struct Handoff {
  fs::path helper;
  std::string directory, pid;
};

// A launcher of `version` against `server`, recording the hand-off instead of making it.
struct SelfUpdate : test::LayoutStore {
  // The lock file is written by hand so that it exists before the update; tests then see whether
  // it was removed with the hand-off or kept. The callbacks capture this, and the updater holds
  // pointers to lock, notices and the store, so the object must stay where it was built.
  SelfUpdate(const fs::path& root, const std::string& server, const std::string& key,
             const std::string& version, const std::string& public_key = kTestKey, bool files_managed = false)
      : LayoutStore(root, "server = '" + server + "'\nsecret-key = '" + key + "'\n"),
        lock(root / "bin" / "client-update.lock") {
    test::writeText(lock.path(), "1,1");
    updater = Updater::NewUpdater({.store = store.get(), .version = version, .platform = {test::kWindows ? "windows" : "linux", "x86_64"},
                                   .executable_dir = layout.exe_dir(), .update_public_key = public_key,
                                   .lock = &lock,
                                   .start_helper = [this](const fs::path& h, const std::string& d, const std::string& p)
                                       -> Result<void> {
                                     handoffs.push_back({h, d, p});
                                     return {};
                                   },
                                   .exit_process = [this](int s) { exits.push_back(s); },
                                   .notices = &notices, .files_managed = files_managed});
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& d : shell.dialogs) out.push_back(d.title);
    return out;
  }
  lock::LockFile lock;
  shell::FakeShell shell;
  // Made in the constructor's body rather than its initializer list: by then handoffs, exits and
  // notices, declared further down, exist and can be pointed to.
  std::unique_ptr<Updater> updater;
  std::vector<Handoff> handoffs;
  std::vector<int> exits;
  StartNotices notices;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // The signing key has to be in the data folder before publish runs, so that 2.0 is signed with
  // it. The access key and the service follow once there is a release to serve.
  void SetUp() override {
    fs::create_directories(data);
    fs::copy_file(ORVO_TEST_SIGNING_KEY, data / "signing.key");
    publish("2.0", {{test::programName("update-helper"), "#!/bin/sh\n"},
                    {test::programName("orvo-updater-client"), "new launcher"},
                    {"CHANGELOG.md", "# 2.0\n"}});
    key = test::addServiceKey(data, "t");
    service = std::make_unique<test::ServiceProcess>(data);
  }

  // An empty list of files writes nothing and so creates no folder; a caller publishing an empty
  // release has to make it beforehand.
  void publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = dir / ("launcher-" + version);
    for (const auto& [name, content] : files) test::writeText(folder / name, content);
    test::serviceTool({"publish", "--data", pathText(data), "orvo-updater-client", version, pathText(folder)});
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  std::string key;
  std::unique_ptr<test::ServiceProcess> service;
  // Belongs to the fixture, so the counts in a test cover all the launchers it starts, not just
  // the last one.
  test::LogCapture logs;
};

TEST_F(SelfUpdateTest, StartupFromATableOfVersionsAndAnswers) {
  struct Case {
    const char* name;
    std::string version;
    // No value means that no dialog is expected, and so no answer is queued.
    std::optional<std::string> answer;
    std::vector<std::string> dialogs;
    bool handoff;
  } cases[] = {
      {"same version", "2.0", std::nullopt, {}, false},
      {"older or other text", "3.0", std::string("No"), {"Client Update Available"}, false},
      {"dev build, yes", "dev", std::string("Yes"), {"Client Update Available"}, true},
  };
  // Versions are compared as text, not by order: against release 2.0 both 3.0 and dev are asked to
  // update, and 2.0 alone is left in peace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    SelfUpdate s(root.path(), service->url(), key, c.version);
    if (c.answer) s.shell.answerNextDialog(*c.answer);
    s.updater->Startup(&s.shell);
    EXPECT_EQ(s.titles(), c.dialogs);
    if (!c.dialogs.empty()) {
      EXPECT_EQ(s.shell.dialogs[0].message, "Do you want to update and restart the launcher?");
      EXPECT_EQ(s.shell.dialogs[0].default_button, "Yes");
    }
    ASSERT_EQ(s.handoffs.size(), c.handoff ? 1u : 0u);
    if (c.handoff) {
      const fs::path folder = s.handoffs[0].helper.parent_path();
      EXPECT_THAT(pathText(folder.filename()), StartsWith("orvo-update"));
      EXPECT_EQ(s.handoffs[0].helper.filename(), test::programName("update-helper"));
      // The path arrives already quoted, so /tmp/x/bin is recorded with a double quote at each
      // end. The pid checked next is that of this test process, which stands in the launcher's
      // place.
      EXPECT_EQ(s.handoffs[0].directory, "\"" + pathText(s.layout.exe_dir()) + "\"");
      EXPECT_EQ(s.handoffs[0].pid, std::to_string(test::currentProcessId()));
      EXPECT_EQ(test::readText(folder / test::programName("orvo-updater-client")), "new launcher");
      EXPECT_TRUE(s.shell.hidden);
      EXPECT_THAT(s.exits, ElementsAre(0));
      EXPECT_FALSE(fs::exists(s.lock.path())) << "the lock goes with the hand-off";
      // The download folder lies outside root, and the recorded helper never runs to clear it
      // away, so the test does.
      fs::remove_all(folder);
    } else {
      EXPECT_TRUE(fs::exists(s.lock.path()));
      EXPECT_TRUE(s.exits.empty());
    }
  }
  EXPECT_FALSE(logs.withMessage("Client is up-to-date").empty());
  // One for 3.0 and one for dev; the launcher that already runs 2.0 logs the other message.
  EXPECT_EQ(logs.withMessage("Client version is outdated").size(), 2u);
}

// A launcher whose files a package manager installed tells the player of a newer release (on the
// pages and in the log) instead of offering to install it, and will not install it if asked.
TEST_F(SelfUpdateTest, APackagedLauncherNamesTheNewReleaseAndLeavesItsFilesAlone) {
  test::TempDir root;
  // The marker must be there before launcherFilesManaged looks for it in the constructor call
  // below.
  test::writeText(root.path() / "bin" / kPackagedMarker, "Debian package orvo-updater-client\n");
  SelfUpdate s(root.path(), service->url(), key, "1.0", kTestKey, launcherFilesManaged(root.path() / "bin"));
  s.updater->Startup(&s.shell);
  EXPECT_TRUE(s.titles().empty());
  const std::string message = "A newer launcher, 2.0, is out; install it with your package manager";
  EXPECT_THAT(s.notices.take(std::chrono::seconds(0)), ElementsAre(message));
  EXPECT_EQ(logs.withMessage(message).size(), 1u);
  // Called directly because no dialog led here: the refusal has to sit in the update step itself,
  // not just in the question being left out.
  EXPECT_FALSE(s.updater->PerformClientUpdate());
  EXPECT_TRUE(s.handoffs.empty());
  EXPECT_TRUE(s.exits.empty());
  EXPECT_TRUE(fs::exists(s.lock.path()));
}

// The update helper cannot remove its own folder on Windows; the launcher it started does, and
// touches nothing else that the variable might name.
TEST_F(SelfUpdateTest, StartupRemovesTheFolderTheHelperLeftAndNothingElse) {
  std::random_device random;
  const fs::path temp = fs::temp_directory_path();
  // Random numbers keep runs that share the system's temporary folder apart.
  const fs::path leftover = temp / ("orvo-update" + std::to_string(random()));
  // Each decoy meets one condition and misses the other: this one lies in the temporary folder but
  // has an s where the number should follow orvo-update, while elsewhere has a fitting name in the
  // wrong folder.
  const fs::path other_name = temp / ("orvo-updates-" + std::to_string(random()));
  const fs::path elsewhere = dir / ("orvo-update" + std::to_string(random()));
  for (const auto& folder : {leftover, other_name, elsewhere}) {
    test::writeText(folder / test::programName("update-helper"), "helper");
  }
  // The one to remove comes last: once it is gone, a wrong removal of the others would be done too.
  for (const auto& named : {other_name, elsewhere, leftover}) {
    SCOPED_TRACE(pathText(named));
    test::setEnvironment(platform::kUpdateLeftoverVariable, pathText(named));
    test::TempDir root;
    // The launcher is already at 2.0, so Startup opens no dialog and the removal is all that is
    // left to see.
    SelfUpdate s(root.path(), service->url(), key, "2.0");
    s.updater->Startup(&s.shell);
    // Cleared on each round, so that launchers started by later tests do not find the variable.
    test::setEnvironment(platform::kUpdateLeftoverVariable, std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The removal may still be under way when Startup returns, so the test polls for up to ten
  // seconds before it checks.
  while (fs::exists(leftover) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other_name / test::programName("update-helper")));
  EXPECT_TRUE(fs::exists(elsewhere / test::programName("update-helper")));
  // This folder lies in the system's temporary folder, so it is removed by hand; elsewhere lies
  // under dir.
  fs::remove_all(other_name);
}

// The operator's chain of trust with the shipped programs: "keys signing-init" makes the signing
// key in a file of the publisher's, outside the service's data, and prints the public key that
// launcher builds take; a launcher with that key accepts the releases published with it.
TEST_F(SelfUpdateTest, TheKeySigningInitPrintsIsTheOneThatVerifiesTheReleases) {
  const fs::path chain = dir / "chain";
  const fs::path key_file = dir / "publisher" / "launcher-signing.key";
  fs::create_directories(key_file.parent_path());  // (under Wine, a path is handed over by its folder)
  auto printed = test::serviceTool({"keys", "signing-init", "--data", pathText(chain), "--key-file", pathText(key_file)});
  while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.back()))) printed.pop_back();
  // The line break at the end is stripped above. The bare key has 64 characters, like kTestKey,
  // and is handed to the launcher as it stands.
  ASSERT_EQ(printed.size(), 64u) << printed;
  EXPECT_NE(printed, kTestKey);
  const fs::path folder = dir / "chain-release";
  test::writeText(folder / test::programName("update-helper"), "#!/bin/sh\n");
  test::writeText(folder / test::programName("orvo-updater-client"), "new launcher");
  test::serviceTool({"publish", "--data", pathText(chain), "--signing-key", pathText(key_file), "orvo-updater-client",
                     "2.0", pathText(folder)});
  // Publishing with a key file of one's own must not leave a copy of the private key where the
  // service runs.
  EXPECT_FALSE(fs::exists(chain / "signing.key"));
  const std::string chain_key = test::addServiceKey(chain, "t");
  test::ServiceProcess chain_service(chain);
  struct Case {
    const char* name;
    std::string public_key;
    std::size_t handoffs;
  } cases[] = {
      {"the printed key", printed, 1},
      {"the key of another publisher", kTestKey, 0},
  };
  // Both launchers see the same release and answer Yes; the public key alone decides whether a
  // hand-off follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    SelfUpdate s(root.path(), chain_service.url(), chain_key, "1.0", c.public_key);
    s.shell.answerNextDialog(std::string("Yes"));
    s.updater->Startup(&s.shell);
    EXPECT_EQ(s.handoffs.size(), c.handoffs);
    for (const auto& h : s.handoffs) fs::remove_all(h.helper.parent_path());
  }
}

TEST_F(SelfUpdateTest, UnreachableServiceShowsVersionAndError) {
  test::TempDir root;
  // Port 1 on the loopback address normally has no listener, so the request fails while
  // connecting, without leaving the machine. The fixture's own service is running but not asked.
  SelfUpdate s(root.path(), "http://127.0.0.1:1", key, "0.1.0-1");
  s.updater->Startup(&s.shell);
  ASSERT_EQ(s.shell.dialogs.size(), 1u);
  EXPECT_EQ(s.shell.dialogs[0].kind, shell::DialogKind::Info);
  EXPECT_EQ(s.shell.dialogs[0].title, "Orvo Updater Client");
  EXPECT_THAT(s.shell.dialogs[0].message, StartsWith("Error checking for client update: 0.1.0-1\n\nfailed to send request: "));
  EXPECT_TRUE(s.handoffs.empty());
}

// The cases share the data folder and tampering is not undone, so their order matters: the wrong
// key has to be tried while the manifest is still intact.
TEST_F(SelfUpdateTest, NothingRunsWithoutAVerifiedReleaseThatHasItsHelper) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string public_key;
    std::string error_part;
  } cases[] = {
      {"another publisher's key", [] {}, std::string(64, 'a'), "not signed by its publisher"},
      {"manifest changed after signing",
       [&] {
         auto m = data / "targets" / "orvo-updater-client" / "versions" / "2.0" / "manifest.json";
         // Replaces the first 2.0 with 2.1, which keeps the length and the JSON valid but no
         // longer matches the signature. If the text were not found, replace would throw and fail
         // the test.
         test::writeText(m, test::readText(m).replace(test::readText(m).find("2.0"), 3, "2.1"));
       },
       kTestKey, "not signed by its publisher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    test::ServiceProcess fresh(data);  // reads the release anew
    test::TempDir root;
    SelfUpdate s(root.path(), fresh.url(), key, "1.0", c.public_key);
    s.shell.answerNextDialog(std::string("Yes"));
    s.updater->Startup(&s.shell);
    EXPECT_TRUE(s.handoffs.empty());
    EXPECT_TRUE(s.exits.empty());
    // The question comes first, then the error: the release is refused after the player has
    // agreed.
    ASSERT_EQ(s.titles(), (std::vector<std::string>{"Client Update Available", "Error updating the launcher"}));
    EXPECT_THAT(s.shell.dialogs[1].message, HasSubstr(c.error_part));
    EXPECT_FALSE(s.shell.hidden) << "the window comes back";
    EXPECT_TRUE(fs::exists(s.lock.path()));
  }
}

// A build without a signing key installs the release the service names, each file checked against
// its hash, and says once that nothing more vouches for it. The pages reach both steps too.
TEST_F(SelfUpdateTest, ABuildWithoutAKeyUpdatesByTheServicesHashesAndSaysSo) {
  // Two launchers in one process, each with its own Updater: the count of 1 below shows that the
  // warning is not repeated for the second.
  for (int run = 0; run < 2; ++run) {
    test::TempDir root;
    SelfUpdate s(root.path(), service->url(), key, "1.0", "");
    shell::Bridge bridge;
    bindUpdater(bridge, *s.updater);
    // Goes through the bridge with a JSON request, as a page would, so the binding of both methods
    // is tested along with the update.
    auto call = [&](const char* method) {
      return bridge.invoke({{"id", 1}, {"object", "Updater"}, {"method", method}, {"args", shell::Bridge::Json::array()}});
    };
    EXPECT_EQ(call("CheckForClientUpdate")["result"], true);
    auto performed = call("PerformClientUpdate");
    EXPECT_FALSE(performed.contains("error")) << performed.dump();
    ASSERT_EQ(s.handoffs.size(), 1u);
    const fs::path folder = s.handoffs[0].helper.parent_path();
    EXPECT_EQ(test::readText(folder / test::programName("orvo-updater-client")), "new launcher");
    EXPECT_THAT(s.exits, ElementsAre(0));
    fs::remove_all(folder);
  }
  EXPECT_EQ(logs.withMessage("This build has no update signing key: launcher updates are checked against "
                             "the service's hashes only")
                .size(),
            1u);
  // A file whose bytes differ from the manifest's hash is still refused (here by the service,
  // asked for the file with that hash).
  test::TempDir root;
  SelfUpdate s(root.path(), service->url(), key, "1.0", "");
  // Fills the stored manifest that the next line dereferences, so it has to come first and to
  // succeed.
  ASSERT_TRUE(s.updater->CheckForClientUpdate().value());
  models::VersionInfo checked = *s.updater->remote(kLauncherTarget);
  for (auto& f : *checked.files) f.checksum = sha256Hex("something else");
  // PerformClientUpdate works from the stored manifest. With these hashes put in, it asks for
  // contents the service does not have under those names.
  s.updater->storeRemote(kLauncherTarget, checked);
  auto refused = s.updater->PerformClientUpdate();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("a new release came out during the update"));
  EXPECT_TRUE(s.handoffs.empty());
}

TEST_F(SelfUpdateTest, ReleasesWithoutHelperOrWithBadFilesHandNothingOver) {
  struct Case {
    const char* name;
    std::string version;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error_part;
  } cases[] = {
      {"empty release", "3.0", {}, "has no " + test::programName("update-helper")},
      {"no helper", "3.1", {{test::programName("orvo-updater-client"), "x"}},
       "has no " + test::programName("update-helper")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("launcher-" + c.version);
    // The first case has no files, so publish() would write nothing and the tool would be given a
    // folder that does not exist.
    fs::create_directories(folder);
    publish(c.version, c.files);
    test::TempDir root;
    SelfUpdate s(root.path(), service->url(), key, "1.0");
    s.shell.answerNextDialog(std::string("Yes"));
    s.updater->Startup(&s.shell);
    EXPECT_TRUE(s.handoffs.empty());
    ASSERT_EQ(s.shell.dialogs.size(), 2u);
    EXPECT_THAT(s.shell.dialogs[1].message, HasSubstr(c.error_part));
  }

  // Hostile paths and digest mismatches of the verified manifest: nothing written.
  test::TempDir root;
  SelfUpdate s(root.path(), service->url(), key, "1.0");
  const fs::path target = dir / "download";
  fs::create_directories(target);
  // A path that climbs out at once, an absolute one, and one that climbs out midway: a/../../b
  // comes down to ../b.
  for (const std::string hostile : {"../escape", "/abs/file", "a/../../b"}) {
    SCOPED_TRACE(hostile);
    // An ordinary entry stands before the hostile one, and the folder must still be empty
    // afterwards, so a refused release leaves no part of itself behind.
    models::VersionInfo m{"x", std::vector<models::FileInfo>{{"update-helper", 10, std::string(64, '0'), 0755},
                                                             {hostile, 1, std::string(64, '0'), 0644}}};
    // Called directly with a manifest made up here, past the signature check that Startup would
    // run first.
    auto r = s.updater->downloadSelfUpdate(target, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_empty(target));
  }
  const std::string launcher_name = test::programName("orvo-updater-client");
  models::VersionInfo wrong{"x", std::vector<models::FileInfo>{{launcher_name, 1, std::string(64, '0'), 0755}}};
  auto r = s.updater->downloadSelfUpdate(target, wrong);
  ASSERT_FALSE(r);
  // The service has another file under that name than the one with the manifest's hash.
  EXPECT_THAT(r.error().text(), StartsWith("a new release came out during the update (" + launcher_name));
  EXPECT_TRUE(fs::is_empty(target));
}

// The line is read twice, by cmd and then by the program's own argument parser. An empty argument
// becomes a pair of quotes, which start takes as the window title; without it a quoted program
// path would be taken for the title.
TEST(HandoffTest, WindowsCommandLinesFromATable) {
  struct Case {
    std::vector<std::string> args;
    // For cmd, each quote switches between inside and outside, with backslashes ignored. Before
    // the & of Tom & Jerry stand four quotes, an even number, so it is outside and becomes ^&;
    // before that of A&B stand three, so it is inside and stays.
    std::string line;
  } cases[] = {
      {{"/c", "start", "", "C:\\Temp\\orvo-update1\\update-helper.exe", "\"C:\\Games\\Launcher\"", "4242"},
       R"(/c start "" C:\Temp\orvo-update1\update-helper.exe \"C:\Games\Launcher\" 4242)"},
      {{"/c", "start", "", "C:\\Users\\A B\\update-helper.exe", "\"C:\\Program Files\\Orvo\"", "7"},
       R"(/c start "" "C:\Users\A B\update-helper.exe" "\"C:\Program Files\Orvo\"" 7)"},
      {{"/c", "start", "", "C:\\Temp\\update-helper.exe", "\"C:\\Tom & Jerry\\Orvo\"", "7"},
       // cmd sees the quote after the backslash as closing: the & stands outside and is escaped.
       R"(/c start "" C:\Temp\update-helper.exe "\"C:\Tom ^& Jerry\Orvo\"" 7)"},
      {{"/c", "start", "", "C:\\R&D\\update-helper.exe", "\"C:\\A&B\"", "9"},
       // Here the & stands inside what cmd sees as quotes: left as it is.
       R"(/c start "" C:\R^&D\update-helper.exe \"C:\A&B\" 9)"},
      {{"C:\\dir\\", "a\\\"b", ""}, R"(C:\dir\ a\\\"b "")"},
      {{"with space\\"}, R"("with space\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(platform::cmdCommandLine(c.args), c.line);
  }
  // The directory's quotes pass through untouched here; escaping them is left to cmdCommandLine.
  EXPECT_EQ(platform::handoffArguments("h", "\"d\"", "1"), (std::vector<std::string>{"/c", "start", "", "h", "\"d\"", "1"}));
}

}  // namespace
}  // namespace orvo
