#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/sha256.h"
#include "models/version_info.h"
#include "service/channels.h"
#include "service/release_store.h"
#include "service/tuf_repository.h"
#include "tests/support/process.h"
#include "tests/support/regex_match.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits, up to a minute, until a publish into `data` is storing a blob (its temporary file is
// there).
bool storingABlob(const fs::path& data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(data / "blobs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("incoming")) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(PublishTest, StoresEachContentOnceWithModesAndSwitchesLatest) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path v1 = dir / "v1", v2 = dir / "v2";
  for (const auto& [folder, extra] : {std::pair{v1, "one"}, {v2, "two"}}) {
    test::writeText(folder / "bin" / "game", "#!/bin/sh\n");
    fs::permissions(folder / "bin" / "game", fs::perms(0750));
    test::writeText(folder / "shared.pak", std::string(100000, 's'));
    test::writeText(folder / "changes.txt", extra);
    test::writeText(folder / "version.json", "{\"not\":\"served\"}");
  }
  EXPECT_THAT(test::serviceTool({"publish", "--data", data.string(), "tolvenar", "1.0", v1.string()}),
              HasSubstr("published tolvenar 1.0: 3 files"));
  FolderReleaseStore store(data);
  EXPECT_EQ(store.latest("tolvenar").value()->manifest.version, "1.0");
  test::serviceTool({"publish", "--data", data.string(), "tolvenar", "2.0", v2.string()});
  auto latest = store.latest("tolvenar").value();
  EXPECT_EQ(latest->manifest.version, "2.0");
  const auto& files = *latest->manifest.files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "bin/game");
  EXPECT_EQ(files[0].permissions, 0750u);
  EXPECT_EQ(files[2].size, 100000);
  std::size_t blobs = 0;
  std::size_t indexes = 0;
  std::size_t packed = 0;
  for (auto it = fs::recursive_directory_iterator(data / "blobs"); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const auto ext = it->path().extension();
    ++(ext == ".chunks" ? indexes : ext == ".packed" ? packed : blobs);
  }
  // shared.pak shrinks, and its compressed form is stored once as a blob of its own.
  EXPECT_EQ(blobs, 5u) << "game and shared.pak stored once for both versions, with shared.pak's compressed form";
  EXPECT_EQ(indexes, 4u) << "every content has its chunk index";
  EXPECT_EQ(packed, indexes) << "and a word on its compressed form";

  // A version is published once; bad names and folders are refused without a trace.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"publish", "--data", data.string(), "tolvenar", "2.0", v1.string()},
           {"publish", "--data", data.string(), "../evil", "1", v1.string()},
           {"publish", "--data", data.string(), "tolvenar", "../3", v1.string()},
           {"publish", "--data", data.string(), "tolvenar", "3.0", (dir / "missing").string()},
       }) {
    auto r = test::runProcess({.args = [&] {
      std::vector<std::string> a = {ORVO_SERVICE_EXE};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }()});
    EXPECT_EQ(r.exit_code, 1) << args[3] << " " << args[4];
    EXPECT_THAT(r.err, HasSubstr("error: "));
  }
  EXPECT_EQ(store.latest("tolvenar").value()->manifest.version, "2.0");
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

// A release whose names some launcher would refuse, or read otherwise, never goes out: publish
// refuses it with the launcher's own words, and the latest release stays.
TEST(PublishTest, NamesALauncherWouldRefuseAreRefused) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path good = dir / "good";
  test::writeText(good / "data.pak", "fine");
  test::serviceTool({"publish", "--data", data.string(), "tolvenar", "1.0", good.string()});
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* why;
  } cases[] = {
      {"a line feed", {"a\nb.txt"}, "a control or reserved character in a name"},
      {"a device name", {"CON.txt"}, "device name"},
      {"a trailing dot", {"x."}, "name ends in a dot or space"},
      {"a colon", {"ab:c"}, "':' in a name"},
      {"names that differ in case only",
       {"Data.pak", "data.pak"},
       "it names the same file as another entry"},
      {"the installed manifest in capitals",
       {"VERSION.JSON"},
       "it names the same file as another entry"},
      {"a backslash", {"a\\b.txt"}, "a backslash in a name"},
      {"bytes that are not UTF-8", {"caf\xe9.txt"}, "not UTF-8 text"},
      {"a launcher's partial download",
       {"maps/.big.pak.orvo-resume-0123456789abcdef"},
       "unfinished downloads"},
      {"a launcher's temporary file", {".data.pak.orvo-partial-12345"}, "unfinished downloads"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / ("bad-" + std::to_string(++round));
    test::writeText(folder / "data.pak", "fine");
    for (const auto& f : c.files) test::writeText(folder / f, "x");
    auto r = test::runProcess({.args = {ORVO_SERVICE_EXE, "publish", "--data", data.string(), "tolvenar", "2.0", folder.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing manifest path"));
    EXPECT_THAT(r.err, HasSubstr(c.why));
  }
  FolderReleaseStore store(data);
  EXPECT_EQ(store.latest("tolvenar").value()->manifest.version, "1.0");
}

// A key's name is the operator's text, shown one key a line: a line feed or tab in it cannot
// forge a row or a column of the list.
TEST(KeysTest, ControlCharactersInANameCannotForgeARowOfTheList) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  test::serviceTool({"keys", "add", "--data", data.string(),
                     "evil\nroot\t2027-01-01T00:00:00Z\tupdates,console,publish", "--scope",
                     "updates"});
  const std::string list = test::serviceTool({"keys", "list", "--data", data.string()});
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_THAT(list, ::testing::StartsWith(
                        "evil\\x0aroot\\x092027-01-01T00:00:00Z\\x09updates,console,publish\t"));
  EXPECT_THAT(list, ::testing::EndsWith("\tupdates\n"));
}

// A rollout of N% reaches the installs whose bucket (0 to 9999) lies below N hundred: exactly
// N% of them, never one more, whichever way a bucket falls.
TEST(RolloutTest, AnInstallIsInsideAShareExactlyWhenItsBucketIsBelowIt) {
  const auto idWithBucket = [](unsigned wanted) {
    for (int i = 0;; ++i) {
      const std::string id = "install-" + std::to_string(i);
      if (rolloutBucket("tolvenar", "2.0", id) == wanted) return id;
    }
  };
  struct Case {
    int percent;
    unsigned bucket;
    const char* offered;
  } cases[] = {
      {10, 999, "2.0"}, {10, 1000, "1.0"}, {10, 0, "2.0"},    {1, 99, "2.0"},
      {1, 100, "1.0"},  {0, 0, "1.0"},     {99, 9899, "2.0"}, {99, 9900, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% bucket " + std::to_string(c.bucket));
    const ChannelState state{
        .name = "live", .current = "2.0", .previous = "1.0", .percent = c.percent};
    EXPECT_EQ(offeredVersion("tolvenar", state, {.install_id = idWithBucket(c.bucket)}), c.offered);
  }
}

// A file swapped for a link to the service's signing key while publish hashes the files before
// it: what publish stores is what it opened, and it opens no link.
TEST(PublishTest, AFileSwappedForALinkDuringPublishIsNeverPublished) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  FolderReleaseStore store(data);
  ASSERT_TRUE(store.initSigningKey());
  const std::string key = test::readText(data / "signing.key");
  const fs::path folder = dir / "release";
  test::writeText(folder / "a-large.pak", std::string(192 << 20, 'a'));
  test::writeText(folder / "b-small.txt", "small");

  auto published = std::async(std::launch::async, [&] {
    return store.publish({.target = "tolvenar", .version = "1.0", .folder = folder, .threads = 1});
  });
  // Once the large file is being stored, the small one is no longer a file.
  ASSERT_TRUE(storingABlob(data));
  fs::remove(folder / "b-small.txt");
  fs::create_symlink(data / "signing.key", folder / "b-small.txt");

  auto result = published.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("refusing to publish a symbolic link"));
  for (const auto& entry : fs::recursive_directory_iterator(data / "blobs")) {
    if (entry.is_regular_file()) {
      EXPECT_NE(test::readText(entry.path()), key) << entry.path();
    }
  }
  EXPECT_FALSE(store.latest("tolvenar"));
}

// Key names are text: one that is not UTF-8 is a clear error in either store, never a crash.
TEST(ToolTest, AKeyNameThatIsNotUtf8IsACleanError) {
  test::TempDir dir;
  auto r = test::runProcess({.args = {ORVO_SERVICE_EXE, "keys", "add", "--data", (dir / "data").string(), "bad\xff\xfename"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("a key's name must be UTF-8 text"));
  EXPECT_FALSE(fs::exists(dir / "data" / "keys.json"));
}

// gc keeps each target's newest releases and what they name; the blobs only older releases
// named go, and so do those releases. A publish running at the same moment loses nothing.
TEST(ToolTest, GcRemovesWhatNoKeptReleaseNamesAndNothingARunningPublishNeeds) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  for (const char* v : {"1", "2", "3", "4"}) {
    test::writeText(dir / v / "a.txt", std::string("version ") + v + "\n");
    test::writeText(dir / v / "shared.txt", "in every version\n");
    test::serviceTool({"publish", "--data", data.string(), "tolvenar", std::string(v) + ".0", (dir / v).string()});
  }
  const auto blob = [&](const std::string& content) {
    const std::string d = sha256Hex(content);
    return data / "blobs" / d.substr(0, 2) / d;
  };
  // The releases were published long ago; a blob was just written by a publish that has not
  // named it yet (on another machine).
  for (const auto& entry : fs::recursive_directory_iterator(data / "blobs")) {
    if (entry.is_regular_file()) fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  test::writeText(blob("not named yet"), "not named yet");
  EXPECT_EQ(test::serviceTool({"gc", "--data", data.string(), "--keep", "2"}),
            "removed 2 releases and 2 blobs (20 bytes)\n");
  for (const char* gone : {"version 1\n", "version 2\n"}) EXPECT_FALSE(fs::exists(blob(gone))) << gone;
  for (const char* kept : {"version 3\n", "version 4\n", "in every version\n", "not named yet"}) {
    EXPECT_TRUE(fs::exists(blob(kept))) << kept;
  }
  const std::string listed = test::serviceTool({"releases", "list", "--data", data.string(), "tolvenar"});
  EXPECT_THAT(listed, ::testing::StartsWith("3.0\t"));
  EXPECT_THAT(listed, HasSubstr("\n4.0\t"));
  EXPECT_EQ(test::serviceTool({"gc", "--data", data.string(), "--keep", "2", "--grace", "0"}),
            "removed 0 releases and 1 blobs (13 bytes)\n");

  // A publish storing a large file while gc, with no grace at all, runs.
  FolderReleaseStore store(data);
  test::writeText(dir / "5" / "large.pak", std::string(96 << 20, 'l'));
  auto published = std::async(std::launch::async, [&] {
    return store.publish({.target = "tolvenar", .version = "5.0", .folder = dir / "5", .threads = 1});
  });
  ASSERT_TRUE(storingABlob(data));
  test::serviceTool({"gc", "--data", data.string(), "--keep", "1", "--grace", "0"});
  ASSERT_TRUE(published.get());
  EXPECT_TRUE(fs::exists(blob(std::string(96 << 20, 'l'))));
  EXPECT_EQ(store.latest("tolvenar").value()->manifest.version, "5.0");
}

// The clean-up keeps the newest releases and, past them, every release a channel still offers:
// a beta's, and during a staged rollout the release the rest of the installs keep.
TEST(ToolTest, GcKeepsEveryReleaseAChannelStillOffers) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const auto publish = [&](const std::string& version, std::vector<std::string> options) {
    test::writeText(dir / version / "a.txt", "version " + version + "\n");
    std::vector<std::string> args = {"publish", "--data", data.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"tolvenar", version, (dir / version).string()});
    test::serviceTool(args);
  };
  publish("1.0", {});
  publish("2.0", {"--channel", "beta"});
  publish("3.0", {});
  publish("4.0", {});
  publish("5.0", {"--percent", "50"});
  test::serviceTool({"gc", "--data", data.string(), "--keep", "1", "--grace", "0"});
  const std::string listed =
      test::serviceTool({"releases", "list", "--data", data.string(), "tolvenar"});
  for (const char* kept : {"2.0\t", "4.0\t", "5.0\t"}) EXPECT_THAT(listed, HasSubstr(kept));
  for (const char* gone : {"1.0\t", "3.0\t"}) EXPECT_THAT(listed, Not(HasSubstr(gone)));
}

TEST(ToolTest, CommandsExplainThemselves) {
  // Each command's help shows that command's own usage, and no other's.
  struct Case {
    const char* command;
    const char* usage;
  } cases[] = {
      {"serve", "\n  serve --data DIR --listen HOST:PORT"},
      {"publish", "\n  publish --data DIR [--targets-key FILE] [--signing-key FILE] [--channel C] [--percent P]"},
      {"release", "\n  release revert --data DIR TARGET --channel C --to VERSION"},
      {"releases", "\n  releases diff --data DIR TARGET FROM TO"},
      {"tuf", "\n  tuf rotate-root --data DIR --old-key FILE..."},
      {"gc", "\n  gc --data DIR [--keep N]"},
      {"keys", "\n  keys signing-init --data DIR"},
      {"crashes", "\n  crashes show --data DIR ID"},
      {"demo", "\n  demo --data DIR [--launcher-version V]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = test::runProcess({.args = {ORVO_SERVICE_EXE, c.command, "--help"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.out, HasSubstr(c.usage));
    for (const auto& other : cases) {
      if (&other != &c) {
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr(other.usage)));
      }
    }
  }
  EXPECT_EQ(test::runProcess({.args = {ORVO_SERVICE_EXE, "nonsense", "--help"}}).exit_code, 2);
  auto bad = test::runProcess({.args = {ORVO_SERVICE_EXE, "serve", "--data", "/tmp"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("serve needs --data and --listen"));
}

// An option a command does not take, or an argument where it takes none, is refused before the
// command does anything, with a line saying so and where the usage is.
TEST(ToolTest, WhatACommandDoesNotTakeIsRefusedBeforeItActs) {
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  test::serviceTool({"demo", "--data", data, "--launcher-version", "0.1.0-1"});
  const std::string before = test::serviceTool({"releases", "list", "--data", data, "tolvenar"});
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      // --dry-run takes no value: the "yes" after it is a stray argument, and nothing goes.
      {{"gc", "--data", data, "--dry-run", "yes", "--keep", "1"}, "gc takes no argument \"yes\""},
      {{"gc", "--data", data, "--keep", "1", "now"}, "gc takes no argument \"now\""},
      {{"releases", "list", "--data", data, "--targets-key", "k", "tolvenar"},
       "releases takes no option --targets-key"},
      {{"serve", "--data", data, "--listen", "127.0.0.1:0", "--lisen", "x"},
       "serve takes no option --lisen"},
      {{"keys", "add", "--data", data, "--scopes", "updates", "ci"},
       "keys takes no option --scopes"},
      {{"serve", "--data", data, "--listen", "127.0.0.1:0", "--log-level", "loud"},
       "--log-level takes trace, debug, info, warn or error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {ORVO_SERVICE_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = test::runProcess({.args = args});
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.err,
              c.says + "\nSee \"orvo-update-service COMMAND --help\" for a command's usage.\n");
  }
  EXPECT_EQ(test::serviceTool({"releases", "list", "--data", data, "tolvenar"}), before)
      << "nothing was removed";
  EXPECT_THAT(test::serviceTool({"keys", "list", "--data", data}), Not(HasSubstr("ci")));
}

// A launcher release is offered by its version, which the launcher compares with the one it was
// built as: publish and push refuse an executable built as another version, before they hash or
// send anything, and take one that says nothing of its version (or the target is not the launcher).
TEST(ToolTest, ALauncherReleaseWhoseExecutableWasBuiltAsAnotherVersionIsRefused) {
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  const fs::path real = dir / "real";
  fs::create_directories(real);
  fs::copy_file(ORVO_CLIENT_EXE, real / "orvo-updater-client");
  const fs::path made = dir / "made";
  // The mark across the first two blocks the check reads, on Windows' name of the program.
  test::writeText(made / "orvo-updater-client.exe", std::string((1 << 20) - 10, 'x') +
                                                        std::string(1, '\0') +
                                                        "ORVO-LAUNCHER-VERSION=0.3.0\nrest");
  const fs::path silent = dir / "silent";
  test::writeText(silent / "orvo-updater-client", "a launcher built before it said its version");
  const std::string built = std::string(ORVO_CLIENT_VERSION).empty() ? "dev" : ORVO_CLIENT_VERSION;
  test::ServiceProcess service(data);
  const std::string key_file = (dir / "build.key").string();
  test::writeText(
      key_file, test::serviceTool({"keys", "add", "--data", data, "build", "--scope", "publish"}));
  const struct {
    std::string command;
    std::string target;
    std::string version;
    fs::path folder;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"publish", "orvo-updater-client", "9.9.9", real,
       "orvo-updater-client in " + pathText(real) + " was built as version " + built +
           ", not 9.9.9"},
      {"publish", "orvo-updater-client", built, real, ""},
      {"publish", "orvo-updater-client", "0.4.0", made,
       "orvo-updater-client.exe in " + pathText(made) + " was built as version 0.3.0, not 0.4.0"},
      {"push", "orvo-updater-client", "0.4.1", made, "was built as version 0.3.0, not 0.4.1"},
      {"push", "orvo-updater-client", "0.3.0", made, ""},
      {"publish", "orvo-updater-client", "0.5.0", silent, ""},
      {"publish", "tolvenar", "1.0", made, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {ORVO_SERVICE_EXE, c.command};
    if (c.command == "push") {
      args.insert(args.end(), {"--to", service.url(), "--key-file", key_file});
    } else {
      args.insert(args.end(), {"--data", data});
    }
    args.insert(args.end(), {c.target, c.version, pathText(c.folder)});
    const auto r = test::runProcess({.args = args, .timeout = std::chrono::seconds(300)});
    SCOPED_TRACE(c.command + " " + c.target + " " + c.version);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
      EXPECT_THAT(r.err,
                  HasSubstr("launchers would be offered this release again after every update"));
      EXPECT_THAT(r.out, Not(HasSubstr("uploaded"))) << "refused before anything was sent";
    }
  }
  EXPECT_THAT(test::serviceTool({"releases", "list", "--data", data, "orvo-updater-client"}),
              Not(HasSubstr("9.9.9")));
}

// Roles signed offline are warned of a month ahead, those the service signs itself once expired;
// each warning says what signs a new one.
TEST(ToolTest, SignedMetadataThatExpiresSoonIsWarnedOf) {
  using std::chrono::days;
  const tuf::Time now = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now());
  const struct {
    std::map<std::string, tuf::Time> expiries;
    std::vector<std::string> starts;  // each warning's start, in order
  } cases[] = {
      {{{"root", now + days(300)},
        {"targets", now + days(200)},
        {"snapshot", now + days(3)},
        {"timestamp", now + days(1)}},
       {}},
      {{{"root", now + days(20)}, {"targets", now + days(31)}, {"timestamp", now - days(1)}},
       {"the root expires " + tuf::timeText(now + days(20)) +
            " (in 20 days): sign a new root with \"tuf rotate-root\"",
        "the timestamp expired " + tuf::timeText(now - days(1)) + ": the service re-signs it"}},
      {{{"targets", now + days(1)}},
       {"the targets expire " + tuf::timeText(now + days(1)) +
        " (in 1 day): a publish with --targets-key"}},
  };
  for (const auto& c : cases) {
    const auto warnings = expiryWarnings(c.expiries, now);
    ASSERT_EQ(warnings.size(), c.starts.size()) << ::testing::PrintToString(warnings);
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_THAT(warnings[i], ::testing::StartsWith(c.starts[i]));
  }

  test::TempDir dir;
  const std::string data = (dir / "data").string();
  test::serviceTool({"demo", "--data", data, "--launcher-version", "0.1.0-1"});
  EXPECT_EQ(
      test::runProcess({.args = {ORVO_SERVICE_EXE, "tuf", "status", "--data", data}}).exit_code, 1)
      << "no signed metadata yet";
  test::serviceTool({"tuf", "init", "--data", data, "--keys-out", (dir / "keys").string()});
  const auto status =
      test::runProcess({.args = {ORVO_SERVICE_EXE, "tuf", "status", "--data", data}});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  for (const char* role :
       {"root\texpires ", "snapshot\texpires ", "targets\texpires ", "timestamp\texpires "}) {
    EXPECT_THAT(status.out, HasSubstr(role));
  }
  EXPECT_THAT(status.out, Not(HasSubstr("warning")));
}

// Commands that change what the service signs or lets in say what they did.
TEST(ToolTest, KeysRemoveAndTufRefreshSayWhatTheyDid) {
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  test::serviceTool({"demo", "--data", data, "--launcher-version", "0.1.0-1"});
  test::serviceTool({"tuf", "init", "--data", data, "--keys-out", (dir / "keys").string()});
  test::serviceTool({"keys", "add", "--data", data, "ci"});
  EXPECT_EQ(test::serviceTool({"keys", "remove", "--data", data, "ci"}),
            "removed every key named ci\n");
  EXPECT_THAT(test::serviceTool({"tuf", "refresh", "--data", data}),
              test::FullyMatches(
                  "signed a new timestamp: it expires [0-9T:Z-]+, the snapshot [0-9T:Z-]+\n"));
}

TEST(ToolTest, DemoPublishesAPlayableGameOnce) {
  test::TempDir dir;
  const std::string data = (dir / "data").string();
  test::serviceTool({"demo", "--data", data, "--launcher-version", "0.1.0-1"});
  test::serviceTool({"demo", "--data", data});
  FolderReleaseStore store(dir / "data");
  auto game = store.latest("tolvenar").value();
  EXPECT_EQ(store.latest("orvo-updater-client").value()->manifest.version, "0.1.0-1");
  bool has_game = false, has_changelog = false, has_space = false;
  for (const auto& f : *game->manifest.files) {
    has_game |= f.path == "tolvenar.exe" && f.permissions == 0755;
    has_changelog |= f.path == "CHANGELOG.md";
    has_space |= f.path.find(' ') != std::string::npos && f.path.find('/') != std::string::npos;
  }
  EXPECT_TRUE(has_game && has_changelog && has_space);
}

}  // namespace
}  // namespace orvo::service
