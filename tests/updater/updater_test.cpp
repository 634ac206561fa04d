#include <atomic>
#include <sstream>
#include <random>
#include <map>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/content_chunks.h"
#include "base/path_text.h"
#include "base/rate_pace.h"
#include "base/sha256.h"
#include "base/platform/file_retry.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "client/shell/fake_shell.h"
#include "models/manifest_paths.h"
#include "client/update/install_record.h"
#include "client/update/memory_budget.h"
#include "client/update/update_meter.h"
#include "client/update/update_space.h"
#include "client/update/updater.h"
#include "tests/support/canned_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using models::FileInfo;
using models::VersionInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The files an update writes beside the game's own: temporary files and partial downloads.
std::vector<std::string> strayFiles(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = pathText(it->path().filename());
    if (name.find(".orvo-partial-") != std::string::npos || name.find(".orvo-resume-") != std::string::npos) {
      out.push_back(pathText(it->path()));
    }
  }
  return out;
}

// A whole 200 answer of the canned service, closing its connection.
std::string completeAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Copies every file below `from` to the same place below `to`, replacing what is there (file by
// file: fs::copy of a folder onto an existing one fails in mingw's C++ library).
void copyTree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / entry.path().lexically_relative(from);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
  }
}

// A launcher's updater against `server`, with its game folder at root/game.
struct Engine : test::LayoutStore {
  Engine(const fs::path& root, const std::string& server, const std::string& key, bool make_folder = true)
      : LayoutStore(root, "server = '" + server + "'\nsecret-key = '" + key + "'\ngame-folder = '" +
                              pathText(root / "game") + "'\n"),
        game(root / "game") {
    if (make_folder) fs::create_directories(game);
    reopen();
  }
  void reopen() {
    updater = Updater::NewUpdater({.store = store.get(), .version = "0.1.0-1",
                                   .platform = {test::kWindows ? "windows" : "linux", "x86_64"}, .executable_dir = layout.exe_dir(),
                                   .game_running = [this] { return game_running; }});
    updater->setContext(&shell);
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : shell.events) {
      if (e.name == "updateProgress") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
  fs::path game;
  shell::FakeShell shell;
  bool game_running = false;
  std::unique_ptr<Updater> updater;
};

// These peers answer only the manifest and file routes: a launcher's question for the content list
// (a later route of the service's) gets what such a peer gives an unknown path.
constexpr std::string_view kNoContentList = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
bool asksForContentList(const std::string& request) {
  return request.find("/orvo/updates/content") != std::string::npos;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The update a test kills in a process of its own talks to that test's peer: a service of
    // its own would outlive the kill.
    if (std::getenv("ORVO_TEST_UPDATE_TO_KILL")) return;
    release = dir / "release";
    test::writeText(release / "tolvenar.exe", "#!/bin/sh\necho v2\n");
    fs::permissions(release / "tolvenar.exe", fs::perms(0755));
    test::writeText(release / "data" / "maps" / "a map.pak", std::string(300000, 'a'));
    test::writeText(release / "CHANGELOG.md", "# Changes\n");
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "2.0", pathText(release)});
    key = test::addServiceKey(data, "t");
    service = std::make_unique<test::ServiceProcess>(data, serveOptions());
  }
  virtual std::vector<std::string> serveOptions() const { return {}; }

  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path release;
  std::string key;
  std::unique_ptr<test::ServiceProcess> service;
  test::LogCapture logs;
};

// The launcher fetches by path from a service that offers no content by hash (as one built before
// it does), and by hash from one that does.
enum class Route { ByPath, ByHash };

class UpdaterRouteTest : public UpdaterTest, public ::testing::WithParamInterface<Route> {
 protected:
  std::vector<std::string> serveOptions() const override {
    return {"--content-delivery", GetParam() == Route::ByHash ? "on" : "off"};
  }
  bool byHash() const { return GetParam() == Route::ByHash; }
};

void PrintTo(Route route, std::ostream* out) { *out << (route == Route::ByHash ? "by hash" : "by path"); }

std::string routeName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::ByHash ? "ByHash" : "ByPath";
}

INSTANTIATE_TEST_SUITE_P(Routes, UpdaterRouteTest, ::testing::Values(Route::ByPath, Route::ByHash), routeName);

TEST_F(UpdaterTest, CheckThenUpdateSendsEveryPieceInOrderAndInstallsTheRelease) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "");
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  EXPECT_EQ(e.updater->GetRemoteVersion(kGameTarget).version, "2.0");
  auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
  ASSERT_EQ(files.size(), 3u);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, files));
  EXPECT_THAT(e.progress(), ElementsAre("Starting update...\n", "CHANGELOG.md... ", "DONE!\n",
                                        "data/maps/a map.pak... ", "DONE!\n", "tolvenar.exe... ", "DONE!\n",
                                        "Downloading version.json... ", "DONE!\n"));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "2.0");
  EXPECT_EQ(test::readText(e.game / "data" / "maps" / "a map.pak"), std::string(300000, 'a'));
  EXPECT_EQ(fs::status(e.game / "tolvenar.exe").permissions(), test::shownMode("tolvenar.exe", 0755));
  EXPECT_EQ(fs::status(e.game / "version.json").permissions(), test::shownMode("version.json", 0644));
  EXPECT_TRUE(strayFiles(e.game).empty());
  EXPECT_FALSE(logs.withMessage("Update completed successfully").empty());

  // Up to date now: the next check lists nothing, and a new updater reads the installed manifest.
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  EXPECT_TRUE(e.updater->GetFilesToUpdate(kGameTarget).value().empty());
  EXPECT_EQ(logs.withMessage("No updates found. Game is up-to-date.").size(), 1u);
  e.reopen();
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "2.0");
}

// An update handed a list that leaves files of the release out (the page's list of a check still
// running, or one cut short) installs what it was given but never claims the release: the next
// check still finds the rest, and an update of all of them then names it installed.
TEST_F(UpdaterTest, AnUpdateThatLeavesFilesOfTheReleaseOutDoesNotClaimIt) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
  ASSERT_EQ(files.size(), 3u);
  const std::vector<std::pair<const char*, std::vector<models::FileInfo>>> cases = {
      {"none", {}},
      {"one of three", {files[0]}},
  };
  for (const auto& [name, given] : cases) {
    SCOPED_TRACE(name);
    auto r = e.updater->DownloadAndUpdate(kGameTarget, given);
    ASSERT_FALSE(r) << "claimed the release";
    EXPECT_THAT(r.error().text(), HasSubstr("of 2.0 not installed by this update: "));
    EXPECT_THAT(r.error().text(), HasSubstr("tolvenar.exe"));
    EXPECT_FALSE(fs::exists(e.game / "version.json"));
    EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "");
  }
  EXPECT_TRUE(logs.withMessage("Update completed successfully").empty());
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto rest = e.updater->GetFilesToUpdate(kGameTarget).value();
  EXPECT_EQ(rest.size(), 2u);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, rest));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "2.0");
}

// A release published between the check and the update: the files are asked for by the hashes the
// checked manifest named, so none of the new release's is written under the old one's name; the
// update says what happened, and the next check and update install the new release.
TEST_F(UpdaterTest, AReleasePublishedDuringTheUpdateIsNeverMixedIn) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
  const fs::path v3 = dir / "v3";
  test::writeText(v3 / "tolvenar.exe", "#!/bin/sh\necho v3\n");
  test::writeText(v3 / "data" / "maps" / "a map.pak", std::string(300000, 'b'));
  test::writeText(v3 / "CHANGELOG.md", "# Changes in 3\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "3.0", pathText(v3)});

  auto r = e.updater->DownloadAndUpdate(kGameTarget, files);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("a new release came out during the update"));
  EXPECT_FALSE(fs::exists(e.game / "CHANGELOG.md")) << "nothing of 3.0 under 2.0's name";
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "");

  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "3.0");
  EXPECT_EQ(test::readText(e.game / "CHANGELOG.md"), "# Changes in 3\n");
}

// Settings, game folder and file names in Cyrillic and CJK: every name reaches the file system
// and the service whole, on Windows through its UTF-16 calls.
// An entry whose full path passes 300 characters installs, verifies and is repaired: on Windows
// the file calls take the extended-length form, past the old 260-character limit.
TEST_F(UpdaterTest, AnEntryWhosePathPassesThreeHundredCharactersInstallsAndVerifies) {
  const fs::path v6 = dir / "v6";
  std::string deep = "data";
  for (char c = 'a'; c < 'f'; ++c) deep += "/" + std::string(60, c);
  deep += "/textures.pak";
  test::writeText(v6 / pathFromText(deep), "deep bytes");
  test::writeText(v6 / "CHANGELOG.md", "# Deep\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "6.0", pathText(v6)});
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  const fs::path installed = e.game / pathFromText(deep);
  ASSERT_GT(pathText(installed).size(), 300u);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto installing = e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
  ASSERT_TRUE(installing) << installing.error().text();
  EXPECT_EQ(test::readText(installed), "deep bytes");
  EXPECT_TRUE(e.updater->VerifyFiles(kGameTarget).value().empty());

  test::writeText(installed, "damaged!!!");
  const auto differing = e.updater->VerifyFiles(kGameTarget).value();
  ASSERT_EQ(differing.size(), 1u);
  EXPECT_EQ(differing[0].path, deep);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, differing));
  EXPECT_EQ(test::readText(installed), "deep bytes");
  // Wine's own listing of folders stops at 260 characters without the long form.
  EXPECT_TRUE(strayFiles(extendedPath(e.game)).empty());
}

TEST_F(UpdaterTest, InstallsIntoFoldersNamedInCyrillicAndCjk) {
  const fs::path v5 = dir / "v5";
  const std::string unicode_file = "data/\u043a\u0430\u0440\u0442\u0430 \u5730\u56fe.pak";
  test::writeText(v5 / pathFromText(unicode_file), "map bytes");
  test::writeText(v5 / "CHANGELOG.md", "# \u0418\u0437\u043c\u0435\u043d\u0435\u043d\u0438\u044f\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "5.0", pathText(v5)});
  test::TempDir root;
  const fs::path home = root.path() / pathFromText("\u0418\u0433\u0440\u043e\u043a \u73a9\u5bb6");
  Engine e(home, service->url(), key);
  EXPECT_EQ(e.store->GetConfig().game_folder, pathText(home / "game"));
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  const auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, files));
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(sha256File(e.game / pathFromText(f.path)).value(), f.checksum);
  }
  EXPECT_EQ(test::readText(e.game / pathFromText(unicode_file)), "map bytes");
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "5.0");
  EXPECT_THAT(e.updater->GetChangelogHTML("game").value(),
              HasSubstr("\u0418\u0437\u043c\u0435\u043d\u0435\u043d\u0438\u044f"));
}

TEST_F(UpdaterTest, FilesToUpdateFromATableOfInstalledStates) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> listed;
  } cases[] = {
      {"nothing installed", [](const fs::path&) {}, {"CHANGELOG.md", "data/maps/a map.pak", "tolvenar.exe"}},
      {"all match",
       [&](const fs::path& g) { copyTree(release, g); },
       {}},
      {"one differs, one missing",
       [&](const fs::path& g) {
         copyTree(release, g);
         test::writeText(g / "tolvenar.exe", "#!/bin/sh\necho v1\n");
         fs::remove(g / "CHANGELOG.md");
       },
       {"CHANGELOG.md", "tolvenar.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Engine e(root.path(), service->url(), key);
    c.prepare(e.game);
    ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
    std::vector<std::string> listed;
    const auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
    for (const auto& f : files) listed.push_back(f.path);
    EXPECT_EQ(listed, c.listed);
  }
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  fs::create_directories(e.game / "CHANGELOG.md");  // a folder where a file should be
  EXPECT_FALSE(e.updater->CheckUpdatesFor(kGameTarget));
}

// How many files the last check of the installed files read and hashed.
std::int64_t filesHashed(test::LogCapture& logs) {
  auto checks = logs.withMessage("Installed files checked");
  return checks.empty() ? -1 : checks.back().value("hashed", std::int64_t{-1});
}

TEST_F(UpdaterTest, TheInstallRecordSparesUnchangedFilesAndNeverHidesAChange) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  // What the update wrote, it hashed: an unchanged install is checked without reading a file.
  EXPECT_TRUE(e.updater->GetFilesToUpdate(kGameTarget).value().empty());
  EXPECT_EQ(filesHashed(logs), 0);

  const fs::path map = e.game / "data" / "maps" / "a map.pak";
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"same size, new time", [&] { test::writeText(map, std::string(300000, 'b')); }},
      {"same size, time set back",
       [&] {
         const auto time = fs::last_write_time(map);
         test::writeText(map, std::string(300000, 'c'));
         fs::last_write_time(map, time);
       }},
      {"replaced by a copy with the same size and time",
       [&] {
         const auto time = fs::last_write_time(map);
         test::writeText(root.path() / "other.pak", std::string(300000, 'd'));
         fs::last_write_time(root.path() / "other.pak", time);
         fs::rename(root.path() / "other.pak", map);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // A player's change, not one in the same clock tick as the install (which only "Verify files"
    // would see).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.make();
    auto listed = e.updater->GetFilesToUpdate(kGameTarget).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "data/maps/a map.pak");
    EXPECT_EQ(filesHashed(logs), 1);
    // The repair puts the file and its record right again.
    ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, listed));
    EXPECT_TRUE(e.updater->GetFilesToUpdate(kGameTarget).value().empty());
    EXPECT_EQ(filesHashed(logs), 0);
  }
  // A change this recent may share its clock tick with a later write of the same size that no
  // time would tell apart: it is hashed again at every check until its times lie past the slack.
  test::writeText(map, std::string(300000, 'e'));
  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE(check);
    ASSERT_EQ(e.updater->GetFilesToUpdate(kGameTarget).value().size(), 1u);
    EXPECT_EQ(filesHashed(logs), 1);
  }
  ASSERT_TRUE(
      e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));

  // "Verify files" reads everything, whatever the record says.
  EXPECT_TRUE(e.updater->VerifyFiles(kGameTarget).value().empty());
  EXPECT_EQ(filesHashed(logs), 3);
}

TEST_F(UpdaterTest, ALostOrDamagedInstallRecordMeansAFullHash) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  const fs::path record = InstallRecord::fileFor(e.store->settingsFolder(), e.game);
  const std::string saved = test::readText(record);
  ASSERT_THAT(saved, HasSubstr("data/maps/a map.pak"));
  // A damaged file that still vouched for the old facts would be a wrong answer: "tolvenar.exe"
  // differs now, and a record whose line for it was edited to match must not be believed.
  test::writeText(e.game / "tolvenar.exe", "#!/bin/sh\necho v3\n");
  const auto facts = platform::fileFacts(e.game / "tolvenar.exe").value();
  std::string edited = saved;
  const auto line = edited.find(" tolvenar.exe\n");
  const auto start = edited.rfind('\n', line) + 1;
  edited.replace(start + 65, line - start - 65,
                 std::to_string(facts.size) + " " + std::to_string(facts.modified) + " " + std::to_string(facts.changed) +
                     " " + std::to_string(facts.volume) + " " + std::to_string(facts.identity));
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"lost", std::nullopt},
      {"cut short", saved.substr(0, saved.size() / 2)},
      {"edited by hand", edited},
      {"not a record", std::string("{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      test::writeText(record, *c.content);
    } else {
      fs::remove(record);
    }
    const auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
    std::vector<std::string> listed;
    for (const auto& f : files) listed.push_back(f.path);
    EXPECT_THAT(listed, ElementsAre("tolvenar.exe"));
    EXPECT_EQ(filesHashed(logs), 3);
  }
#ifndef _WIN32
  // A FIFO in the record's place is not waited on: the check hashes everything instead.
  fs::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  auto checked = std::async(std::launch::async, [&] { return e.updater->GetFilesToUpdate(kGameTarget); });
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the check waits on a FIFO";
  EXPECT_EQ(checked.get().value().size(), 1u);
  EXPECT_EQ(filesHashed(logs), 3);
#endif
}

#ifdef _WIN32
TEST_F(UpdaterTest, AFileInUseIsWaitedForBeforeAnythingIsFetched) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  const fs::path exe = e.game / "tolvenar.exe";
  struct Case {
    const char* name;
    int hold_ms;
    bool cancel;
  } cases[] = {
      {"freed after 3 s: the update goes on and completes", 3000, false},
      {"still held: the player cancels, and nothing was fetched", 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeText(exe, "damaged");
    const auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
    ASSERT_EQ(files.size(), 1u);
    auto holder = test::holdFile(ORVO_HOLD_FILE, exe, c.hold_ms);
    e.shell.events.clear();
    const std::size_t requests = test::serviceLog(data).size();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        e.updater->CancelUpdate(kGameTarget);
      });
    }
    auto updated = e.updater->DownloadAndUpdate(kGameTarget, files);
    if (canceller.joinable()) canceller.join();
    // The page heard which file the update waited for, before any byte arrived.
    std::optional<std::size_t> waited, fetched;
    for (std::size_t i = 0; i < e.shell.events.size(); ++i) {
      const auto& ev = e.shell.events[i];
      if (ev.name != "updateStatus") continue;
      if (!waited && ev.payload.value("waitingFor", nlohmann::json()) == "tolvenar.exe") waited = i;
      if (!fetched && ev.payload.value("bytesDone", 0) > 0) fetched = i;
    }
    ASSERT_TRUE(waited);
    if (fetched) {
      EXPECT_LT(*waited, *fetched);
    }
    EXPECT_THAT(logs.text(), HasSubstr("A file of the update is in use by another program; waiting for it"));
    if (c.cancel) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().text(), "Update cancelled");
      EXPECT_EQ(test::readText(exe), "damaged");
      EXPECT_THAT(test::serviceLog(data).substr(requests), Not(HasSubstr("/orvo/updates/files")));
    } else {
      EXPECT_TRUE(updated) << updated.error().text();
      EXPECT_EQ(test::readText(exe), test::readText(release / "tolvenar.exe"));
    }
    holder.wait();
  }
}

// Moves and removes in the game, launcher and update folders wait for a program that holds the
// file for a moment, as a replace does (the message once time is up is FileRetry's table).
TEST(FileOperationsTest, AMoveOrRemoveOfAFileHeldForAMomentWaitsAndSucceeds) {
  test::TempDir root;
  const fs::path file = root / "launcher.exe";
  const fs::path aside = root / "aside.exe";
  struct Case {
    const char* name;
    std::function<Result<void>(const platform::HeldFileNotice&)> operation;
    bool file_stays_at_aside;
  } cases[] = {
      {"move", [&](const platform::HeldFileNotice& n) { return platform::moveFile(file, aside, n); }, true},
      {"remove, read-only too", [&](const platform::HeldFileNotice& n) { return platform::removeFile(file, n); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeText(file, "bytes");
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto holder = test::holdFile(ORVO_HOLD_FILE, file, 3000);
    int told = 0;
    auto done = c.operation([&](const fs::path& p) {
      ++told;
      EXPECT_EQ(p, file);
    });
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(fs::exists(aside), c.file_stays_at_aside);
    holder.wait();
    if (fs::exists(aside)) {
      fs::permissions(aside, fs::perms::owner_write, fs::perm_options::add);
      fs::remove(aside);
    }
  }
}

// A scanner that opens a freshly written file as it is put in place: the replace is tried again for
// about 30 s, and then fails naming the file, with the installed file as it was.
TEST(FileWriterTest, AReplaceHeldByAnotherProgramIsRetriedThenNamed) {
  test::TempDir root;
  const fs::path dest = root / "game.pak";
  struct Case {
    const char* name;
    int hold_ms;
    bool completes;
  } cases[] = {
      {"held for 5 s", 5000, true},
      {"held for good", 40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeText(dest, "old");
    auto writer = platform::FileWriter::create(dest).value();
    ASSERT_TRUE(writer.write("new"));
    auto holder = test::holdFile(ORVO_HOLD_FILE, dest, c.hold_ms);
    int told = 0;
    const auto started = std::chrono::steady_clock::now();
    auto committed = writer.commit(0644, [&](const fs::path& p) {
      ++told;
      EXPECT_EQ(p, dest);
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(told, 1);
    if (c.completes) {
      EXPECT_TRUE(committed) << committed.error().text();
      EXPECT_EQ(test::readText(dest), "new");
    } else {
      ASSERT_FALSE(committed);
      EXPECT_THAT(committed.error().text(), StartsWith("cannot replace " + pathText(dest) + ": another program holds it"));
      EXPECT_THAT(committed.error().text(), HasSubstr("close it and update again"));
      EXPECT_GT(took, std::chrono::seconds(25));
      EXPECT_LT(took, std::chrono::seconds(35));
      EXPECT_EQ(test::readText(dest), "old");
      EXPECT_TRUE(strayFiles(root.path()).empty()) << "the new bytes do not stay behind";
    }
    holder.wait();
  }
}
#endif

TEST_F(UpdaterTest, HostilePathsAreRefusedBeforeAnythingIsTouched) {
  const std::vector<std::vector<std::string>> hostile_sets = {
      {"../outside.txt"}, {"a/../../outside.txt"}, {"/etc/passwd"}, {"C:\\win.ini"},
      {"\\\\server\\share\\x"}, {"data/CON"}, {"nul.txt"}, {"file.txt:stream"}, {"trailing. "},
      {"dots."}, {""}, {"."},
      // device names with superscript digits, as UTF-8 brings them; controls; reserved characters
      {"lpt\xC2\xB9"}, {"data/COM\xC2\xB2.txt"}, {"LPT\xC2\xB3.log"}, {"a\x01" "b"}, {"tab\tname"},
      {"a<b"}, {"a>b"}, {"a\"b"}, {"a|b"}, {"a?b"}, {"a*b"},
      // names that land in one file where names compare without case, or on the installed manifest
      {"Data/Maps/A.pak", "data/maps/a.pak"}, {"VERSION.JSON"}, {"./Version.Json"}, {"x/../VERSION.json"}};
  for (const auto& set : hostile_sets) {
    SCOPED_TRACE(set.back());
    test::TempDir root;
    Engine e(root.path(), service->url(), key);
    VersionInfo manifest{"2.0", std::vector<FileInfo>{{"CHANGELOG.md", 10, sha256Hex("# Changes\n"), 0644}}};
    for (const auto& hostile : set) manifest.files->push_back({hostile, 5, sha256Hex("owned"), 0644});
    e.updater->storeRemote(kGameTarget, manifest);
    auto listed = e.updater->GetFilesToUpdate(kGameTarget);
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error().text(), StartsWith("refusing manifest path \"" + set.back() + "\""));
    auto updated = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(e.progress().empty());
    EXPECT_TRUE(fs::is_empty(e.game));
    EXPECT_FALSE(fs::exists(root / "outside.txt"));
  }
  EXPECT_TRUE(confinedPath("/g", "a/./b//c").has_value());
  EXPECT_TRUE(confinedPath("/g", "lpt10.txt").has_value()) << "only one digit makes a device";
  EXPECT_TRUE(checkManifestNames({{"a/b.pak", 1, "h", 0644}, {"a/c.pak", 1, "h", 0644}}));
  EXPECT_EQ(confinedPath("/g", "a\\b/../c").value(), fs::path("/g/a/c"));
}

// The path text is checked first; links below the game folder then decide where a write would
// land, so each folder on the way is resolved beneath it.
TEST_F(UpdaterTest, LinksBelowTheGameFolderNeverCarryAWriteOutOfIt) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> arrange;  // makes the game folder, returns it
    std::string error;                                       // empty: the update installs
    const char* map_lands;                                   // below the game folder
  } cases[] = {
      {"a folder link that leads out",
       [](const fs::path& root) {
         fs::create_directories(root / "game");
         fs::create_directories(root / "outside");
         test::makeFolderLink(root / "outside", root / "game" / "data");
         return root / "game";
       },
       "refusing to write data/maps/a map.pak: a link", nullptr},
      {"a link that leads out further down, relative",
       [](const fs::path& root) {
         fs::create_directories(root / "game" / "data");
         fs::create_directories(root / "outside");
         test::makeFolderLink("../../outside", root / "game" / "data" / "maps");
         return root / "game";
       },
       "refusing to write data/maps/a map.pak: a link", nullptr},
      {"a link that stays inside",
       [](const fs::path& root) {
         fs::create_directories(root / "game" / "assets");
         test::makeFolderLink("assets", root / "game" / "data");
         return root / "game";
       },
       "", "assets/maps/a map.pak"},
      {"the game folder itself is a link the user chose",
       [](const fs::path& root) {
         fs::create_directories(root / "disk" / "tolvenar");
         test::makeFolderLink(root / "disk" / "tolvenar", root / "game");
         return root / "game";
       },
       "", "data/maps/a map.pak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Engine e(root.path(), service->url(), key, false);
    c.arrange(root.path());
    ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
    auto files = e.updater->GetFilesToUpdate(kGameTarget);
    ASSERT_TRUE(files);
    auto updated = e.updater->DownloadAndUpdate(kGameTarget, *files);
    if (!c.error.empty()) {
      ASSERT_FALSE(updated);
      EXPECT_THAT(updated.error().text(), StartsWith(c.error));
      // Refused before anything was written, inside or out.
      EXPECT_TRUE(e.progress().empty());
      EXPECT_FALSE(fs::exists(e.game / "CHANGELOG.md"));
      EXPECT_TRUE(fs::is_empty(root / "outside"));
      continue;
    }
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(fs::file_size(e.game / c.map_lands), 300000u);
    EXPECT_TRUE(e.updater->GetFilesToUpdate(kGameTarget).value().empty());
  }
  // A path that leaves through a link is refused by the writer too, whoever calls it.
  test::TempDir root;
  fs::create_directories(root / "game");
  fs::create_directories(root / "outside");
  test::makeFolderLink(root / "outside", root / "game" / "link");
  auto writer = platform::FileWriter::create(root / "game", fs::path("link") / "evil.txt");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text().rfind("refusing to write link/evil.txt", 0), 0u) << writer.error().text();
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST_P(UpdaterRouteTest, WhatTheServiceDidNotPromiseIsNeverWritten) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto files = e.updater->GetFilesToUpdate(kGameTarget).value();
  struct Case {
    const char* name;
    std::function<void(std::vector<FileInfo>&)> change;  // of the list the page sends
    std::function<void(VersionInfo&)> manifest;         // of the stored latest manifest
    std::string error;
    std::string refused;  // the file whose content broke the promise, below the game folder
  } cases[] = {
      {"entry not in the manifest", [](auto& l) { l[0].path = "other.txt"; }, nullptr, "file other.txt is not part of the latest release", "other.txt"},
      // The service has another file than the one asked for by its hash, and says so.
      {"digest mismatch", nullptr, [](auto& m) { (*m.files)[0].checksum = std::string(64, '0'); },
       "a new release came out during the update (CHANGELOG.md changed)", "CHANGELOG.md"},
      // By hash, only the promised bytes are asked for: they are not the file.
      {"larger than its size", nullptr, [](auto& m) { (*m.files)[1].size = 1000; },
       byHash() ? "checksum mismatch for data/maps/a map.pak"
                : "download of data/maps/a map.pak is larger than its manifest size 1000",
       "data/maps/a map.pak"},
      {"any byte of a file said to be empty", nullptr, [](auto& m) { (*m.files)[1].size = 0; },
       byHash() ? "checksum mismatch for data/maps/a map.pak"
                : "download of data/maps/a map.pak is larger than its manifest size 0",
       "data/maps/a map.pak"},
  };
  const VersionInfo original = e.updater->GetRemoteVersion(kGameTarget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(e.game);
    fs::create_directories(e.game);
    const std::size_t saved_before = logs.withMessage("Saving file").size();
    VersionInfo manifest = original;
    if (c.manifest) c.manifest(manifest);
    e.updater->storeRemote(kGameTarget, manifest);
    std::vector<FileInfo> list = *manifest.files;
    if (c.change) c.change(list);
    auto r = e.updater->DownloadAndUpdate(kGameTarget, list);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.error));
    // Files beside the refused one travel at the same time and may be installed, each whole and
    // checked; the refused content never is, nor the release's version.json.
    const std::string refused_name = pathText(pathFromText(c.refused).filename());
    EXPECT_FALSE(fs::exists(e.game / pathFromText(c.refused)));
    EXPECT_FALSE(fs::exists(e.game / "version.json"));
    // Files stopped beside the refused one keep what arrived, for the next update; nothing of
    // the refused content is kept.
    for (const auto& stray : strayFiles(e.game)) {
      EXPECT_THAT(stray, HasSubstr(".orvo-resume-"));
      EXPECT_THAT(stray, Not(HasSubstr(refused_name)));
    }
    // A file is saved only once its bytes are all there and checked.
    const auto savings = logs.withMessage("Saving file");
    for (std::size_t i = saved_before; i < savings.size(); ++i) {
      EXPECT_THAT(savings[i]["file"].get<std::string>(), Not(HasSubstr(refused_name)));
    }
  }
  e.game_running = true;
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto refused = e.updater->DownloadAndUpdate(kGameTarget, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The game is running; close it before updating");
}

TEST_F(UpdaterTest, ReadOnlyAndSpecialModesAreHandled) {
  const fs::path v3 = dir / "v3";
  test::writeText(v3 / "locked.dat", "one");
  fs::permissions(v3 / "locked.dat", fs::perms(0444));
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "3.0", pathText(v3)});
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  EXPECT_EQ(fs::status(e.game / "locked.dat").permissions(), test::shownMode("locked.dat", 0444));

  // The next release replaces the read-only file; a setuid mode from the service is cut to 0755.
  const fs::path v4 = dir / "v4";
  test::writeText(v4 / "locked.dat", "two");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "4.0", pathText(v4)});
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  VersionInfo manifest = e.updater->GetRemoteVersion(kGameTarget);
  (*manifest.files)[0].permissions = 04755;
  e.updater->storeRemote(kGameTarget, manifest);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, *manifest.files));
  // The log shows the mode as the manifest gave it, the bits the file did not get included.
  EXPECT_EQ(logs.withMessage("Saving file").at(2)["permissions"], "4755");
  EXPECT_EQ(test::readText(e.game / "locked.dat"), "two");
  EXPECT_EQ(fs::status(e.game / "locked.dat").permissions(), test::shownMode("locked.dat", 0755));
}

// Without the release's own version.json the folder would still name the release before: the
// update fails (its files stay, for the next attempt), unless the folder already names the release.
TEST_F(UpdaterTest, VersionJsonMissingOrBrokenOnTheService) {
  const std::string body = "# Changes\n";
  const std::string missing =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string before = R"({"version":"1.0","files":[]})";
  const std::string already =
      R"({"version":"2.0","files":[{"path":"CHANGELOG.md","size":10,"hash":")" + sha256Hex(body) +
      R"(","permissions":"644"}]})";
  struct Case {
    const char* name;
    std::string installed;
    std::string version_json_answer;
    bool succeeds;
    std::vector<std::string> tail;
  } cases[] = {
      {"missing",
       before,
       missing,
       false,
       {"Downloading version.json... ", "Error downloading version.json\n"}},
      {"missing, the folder naming the release already",
       already,
       missing,
       true,
       {"Downloading version.json... ", "Error downloading version.json\n"}},
      {"not a manifest",
       before,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       false,
       {"Downloading version.json... ", "Error saving version.json\n"}},
      // A release that came out after the files were fetched would claim files that are not there.
      {"another release's manifest",
       before,
       "HTTP/1.1 200 OK\r\nContent-Length: 28\r\nConnection: "
       "close\r\n\r\n{\"version\":\"3.0\",\"files\":[]}",
       false,
       {"Downloading version.json... ", "Error saving version.json\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CannedServer peer([&](const std::string& request) {
      if (asksForContentList(request)) return std::string(kNoContentList);
      if (request.find("path=version.json") != std::string::npos) return c.version_json_answer;
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    });
    test::TempDir root;
    Engine e(root.path(), peer.url(), key);
    test::writeText(e.game / "version.json", c.installed);
    e.reopen();
    VersionInfo manifest{"2.0", std::vector<FileInfo>{{"CHANGELOG.md", 10, sha256Hex(body), 0644}}};
    e.updater->storeRemote(kGameTarget, manifest);
    auto r = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
    EXPECT_EQ(r.has_value(), c.succeeds);
    auto progress = e.progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(progress.end() - 2, progress.end()), c.tail);
    EXPECT_EQ(test::readText(e.game / "version.json"), c.installed);
    EXPECT_EQ(test::readText(e.game / "CHANGELOG.md"), body)
        << "the files stay for the next attempt";
  }
}

// A service that does not check what the file was asked for as (a peer of the interface alone)
// and sends other bytes: they are refused by their hash, and nothing of them stays.
TEST_F(UpdaterTest, BytesThatDoNotMatchTheirHashAreRefusedFromAnyService) {
  test::CannedServer peer([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother");
  });
  test::TempDir root;
  Engine e(root.path(), peer.url(), key);
  VersionInfo manifest{"2.0", std::vector<FileInfo>{{"CHANGELOG.md", 5, sha256Hex("right"), 0644}}};
  e.updater->storeRemote(kGameTarget, manifest);
  auto r = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("checksum mismatch for CHANGELOG.md: expected " + sha256Hex("right")));
  EXPECT_TRUE(strayFiles(e.game).empty());
}

#ifndef _WIN32
// The update to be killed runs in a program of its own: this test program started again, which
// finds the folder and the service in ORVO_TEST_UPDATE_TO_KILL and only updates.
TEST_P(UpdaterRouteTest, KilledUpdateLeavesNoHalfFileAndTheNextOneCompletes) {
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"data/maps/a map.pak", 300000,
                                                           sha256Hex(std::string(300000, 'a')), 0644}}};
  if (const char* inner = std::getenv("ORVO_TEST_UPDATE_TO_KILL")) {
    const std::string spec = inner;
    const auto tab = spec.find('\t');
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    Engine e(spec.substr(0, tab), spec.substr(tab + 1), key);
    e.updater->storeRemote(kGameTarget, manifest);
    (void)e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
    return;
  }
  test::TempDir root;
  const fs::path game = root / "game";
  // A service that sends half of the big file and then falls silent.
  test::CannedServer stalling([](const std::string& request) {
    if (asksForContentList(request)) return std::string(kNoContentList);
    if (request.find("a+map.pak") == std::string::npos) return std::string();
    return std::string(test::CannedServer::kHold) + "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" +
           std::string(150000, 'a');
  });
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto* running = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + running->test_suite_name() + "." + running->name();
  const std::string variable = "ORVO_TEST_UPDATE_TO_KILL=" + pathText(root.path()) + "\t" + stalling.url();
  // What the killed process makes for itself lands here, and goes with this test's folder.
  fs::create_directories(root / "tmp");
  const std::string temp = "TMPDIR=" + pathText(root / "tmp");
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp = {const_cast<char*>(variable.c_str()), const_cast<char*>(temp.c_str())};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  for (int i = 0; i < 1500 && strayFiles(game).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(strayFiles(game).empty()) << "the download never started";
  EXPECT_FALSE(fs::exists(game / "data" / "maps" / "a map.pak")) << "never a half-written game file";

  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  EXPECT_EQ(test::readText(game / "data" / "maps" / "a map.pak"), std::string(300000, 'a'));
  EXPECT_TRUE(strayFiles(game).empty());
  // Only what the killed update had not received was transferred again.
  EXPECT_THAT(
      test::serviceLog(data),
      ::testing::ContainsRegex(
          byHash()
              ? R"("path":"/orvo/content/[0-9a-f]+","code":206,"range":"bytes=[1-9][0-9]*-)"
              : R"("path":"/orvo/updates/files","code":206,"file":"data/maps/a map.pak","range":"bytes=[1-9][0-9]*-")"));
}

// Runs one test of this program again in a process of its own: `wrapper` goes before it (a
// change of user or of namespaces). The inner run must pass. It runs copies of this program and of
// the service in a folder of its own, which another user can reach wherever the build lies (a
// checkout in /root, say).
void runThisTestAgain(std::vector<std::string> wrapper, const std::string& test_name) {
  test::TempDir reach;
  fs::permissions(reach.path(), fs::perms(0755));
  const fs::path self = reach / "updater_test";
  const fs::path service = reach / "orvo-update-service";
  fs::copy_file("/proc/self/exe", self);
  fs::copy_file(test::serviceExe(), service);
  wrapper.push_back(self.string());
  wrapper.push_back("--gtest_filter=" + test_name);
  auto run = test::runProcess(
      {.args = wrapper,
       .env = {{"ORVO_TEST_INNER", "1"}, {"ORVO_TEST_SERVICE_EXE", service.string()}},
       .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("[  PASSED  ] 1 test."));
}

// Root may write where a player cannot: replacing a read-only installed file is tried as one.
TEST_F(UpdaterTest, ReadOnlyFilesAreReplacedWithoutPrivileges) {
  std::vector<std::string> as_player;
  if (::geteuid() == 0) as_player = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  runThisTestAgain(as_player, "UpdaterTest.ReadOnlyAndSpecialModesAreHandled");
}

// A game folder the player may read but not write: said before anything is downloaded.
TEST_F(UpdaterTest, AnUnwritableGameFolderIsReportedBeforeAnyDownload) {
  if (::geteuid() == 0 && !std::getenv("ORVO_TEST_INNER")) {
    runThisTestAgain({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                     "UpdaterTest.AnUnwritableGameFolderIsReportedBeforeAnyDownload");
    return;
  }
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  fs::permissions(e.game, fs::perms(0555));
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto updated = e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
  fs::permissions(e.game, fs::perms(0755));
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().text(), StartsWith("The game folder " + pathText(e.game) + " cannot be written ("));
  EXPECT_THAT(updated.error().text(), HasSubstr("choose a folder of your own in the settings"));
  EXPECT_THAT(test::serviceLog(data), Not(HasSubstr("/orvo/updates/files")));
  EXPECT_TRUE(fs::is_empty(e.game));
}

// The game folder on a file system too small for the next release: refused with the figures
// before any byte is written, and once there is room the next update completes.
TEST_F(UpdaterTest, AFullDiskFailsClearlyAndTheNextUpdateCompletes) {
  if (::geteuid() != 0) {
    // A mount of its own needs root, or a user namespace in which this process is root.
    if (!std::getenv("ORVO_TEST_INNER")) {
      runThisTestAgain({"/usr/bin/unshare", "--map-root-user", "--mount", "--"},
                       "UpdaterTest.AFullDiskFailsClearlyAndTheNextUpdateCompletes");
      return;
    }
  }
  test::TempDir root;
  const fs::path game = root / "game";
  fs::create_directories(game);
  auto mount = [&](const std::string& options) {
    auto r = test::runProcess({.args = {"/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", pathText(game)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  mount("size=1m");
  struct Unmount {
    fs::path folder;
    ~Unmount() { (void)test::runProcess({.args = {"/bin/umount", "-l", pathText(folder)}}); }
  } unmount{game};

  Engine e(root.path(), service->url(), key);
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  const std::string old_map(300000, 'a');

  // The next release's map is larger than what is left beside the old one.
  const fs::path v5 = dir / "v5";
  copyTree(release, v5);
  test::writeText(v5 / "CHANGELOG.md", "# Changes in 5.0\n");
  test::writeText(v5 / "data" / "maps" / "a map.pak", std::string(900000, 'b'));
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "5.0", pathText(v5)});
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto full = e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
  ASSERT_FALSE(full);
  // The new changelog and map, each written whole before the old one goes: 17 bytes, less the 10
  // of the old changelog, then 900000.
  EXPECT_THAT(full.error().text(), HasSubstr("Not enough free space for the update: it needs 878.9 KiB (900007 bytes)"));
  EXPECT_THAT(full.error().text(), ::testing::ContainsRegex("and [0-9.]+ KiB \\([0-9]+ bytes\\) are free"));
  EXPECT_EQ(test::readText(game / "data" / "maps" / "a map.pak"), old_map);
  EXPECT_EQ(test::readText(game / "CHANGELOG.md"), "# Changes\n") << "refused before any byte was written";
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "2.0");
  EXPECT_TRUE(strayFiles(game).empty());

  mount("remount,size=4m");
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  EXPECT_EQ(fs::file_size(game / "data" / "maps" / "a map.pak"), 900000u);
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "5.0");
  EXPECT_TRUE(e.updater->GetFilesToUpdate(kGameTarget).value().empty());
}
#endif

#ifdef _WIN32
// A game folder that refuses every write, as one that Controlled Folder Access guards: said
// before any file is requested. Wine's programs run as an administrator, so the folder is made
// immutable on the Linux side.
TEST_F(UpdaterTest, AGameFolderThatRefusesWritesIsReportedBeforeAnyFileRequest) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  if (!test::refuseWrites(e.game, true)) GTEST_SKIP() << "this file system cannot refuse root's writes";
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto updated = e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
  EXPECT_TRUE(test::refuseWrites(e.game, false));
  ASSERT_FALSE(updated);
  EXPECT_THAT(updated.error().text(), StartsWith("The game folder " + pathText(e.game) + " cannot be written ("));
  EXPECT_THAT(updated.error().text(), HasSubstr("Controlled Folder Access"));
  EXPECT_THAT(test::serviceLog(data), Not(HasSubstr("/orvo/updates/files")));
  EXPECT_TRUE(fs::is_empty(e.game));
}
#endif

TEST(UpdateSpace, PeakRoomFollowsTheInstallOrder) {
  struct Case {
    const char* what;
    std::vector<FileSpace> files;
    std::int64_t to_fetch, peak;
  } cases[] = {
      {"new files add up", {{100, 0, 0}, {50, 0, 0}}, 150, 150},
      {"a replaced file frees its room after its new content is written", {{100, 0, 80}, {100, 0, 80}}, 200, 120},
      {"the largest file in flight sets the peak", {{10, 0, 10}, {1000, 0, 1000}, {10, 0, 0}}, 1020, 1000},
      {"kept bytes of an interrupted download need no room again", {{100, 60, 0}}, 40, 40},
      {"nothing to do", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SpaceNeed need = spaceNeeded(c.files);
    EXPECT_EQ(need.to_fetch, c.to_fetch);
    EXPECT_EQ(need.peak, c.peak);
  }
  EXPECT_EQ(sizeText(512), "512 B");
  EXPECT_EQ(sizeText(1536), "1.5 KiB");
  EXPECT_EQ(sizeText(3LL << 30), "3.0 GiB");
}

// A download cut off mid-file keeps what arrived; the next update asks only for the rest and
// checks the whole file, whatever the service makes of the request.
TEST_F(UpdaterTest, AnInterruptedDownloadContinuesWhereItStopped) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"a.pak", 300000, sha256Hex(content), 0644}}};
  const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
  const std::string cut_off = ok + "300000\r\n\r\n" + content.substr(0, 120000);
  const std::string whole = ok + "300000\r\n\r\n" + content;
  auto part = [&](std::size_t from, const std::string& claimed_range) {
    return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: " + claimed_range +
           "\r\nContent-Length: " + std::to_string(content.size() - from) + "\r\n\r\n" + content.substr(from);
  };
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // to the file requests, in turn
    bool damage_kept_bytes;
    std::vector<bool> succeeds;        // each update in turn
    std::vector<std::string> ranges;   // the Range header of each file request ("" for none)
  } cases[] = {
      {"the rest is sent as asked", {cut_off, part(120000, "bytes 120000-299999/300000")}, false,
       {false, true}, {"", "bytes=120000-"}},
      {"a service without ranges sends the whole file", {cut_off, whole}, false, {false, true},
       {"", "bytes=120000-"}},
      {"a part that starts elsewhere is refused and thrown away",
       {cut_off, part(0, "bytes 0-299999/300000"), whole}, false, {false, false, true},
       {"", "bytes=120000-", ""}},
      {"a service that refuses the range (416) is asked for the whole file",
       {cut_off, "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", whole},
       false, {false, true}, {"", "bytes=120000-", ""}},
      {"kept bytes damaged meanwhile fail the check and are thrown away",
       {cut_off, part(120000, "bytes 120000-299999/300000"), whole}, true, {false, false, true},
       {"", "bytes=120000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> file_requests{0};
    test::CannedServer peer([&](const std::string& request) {
      if (asksForContentList(request)) return std::string(kNoContentList);
      if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(manifest));
      return c.answers.at(std::min(file_requests++, c.answers.size() - 1));
    });
    test::TempDir root;
    Engine e(root.path(), peer.url(), key);
    e.updater->storeRemote(kGameTarget, manifest);
    for (std::size_t attempt = 0; attempt < c.succeeds.size(); ++attempt) {
      SCOPED_TRACE(attempt);
      if (attempt == 1 && c.damage_kept_bytes) {
        ASSERT_EQ(strayFiles(e.game).size(), 1u);
        std::fstream kept(pathFromText(strayFiles(e.game)[0]), std::ios::in | std::ios::out | std::ios::binary);
        kept.seekp(1000);
        kept.put('!');
      }
      auto r = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
      EXPECT_EQ(r.has_value(), c.succeeds[attempt]) << (r ? "" : r.error().text());
      if (attempt == 0) {
        // What arrived before the cut is kept for the next update, and is not the game's file.
        EXPECT_FALSE(fs::exists(e.game / "a.pak"));
        EXPECT_EQ(strayFiles(e.game).size(), 1u);
      }
    }
    EXPECT_EQ(test::readText(e.game / "a.pak"), content);
    EXPECT_TRUE(strayFiles(e.game).empty());
    std::vector<std::string> ranges;
    for (const auto& request : peer.requests()) {
      if (request.find("path=a.pak") == std::string::npos) continue;
      const auto at = request.find("Range: ");
      ranges.push_back(at == std::string::npos ? "" : request.substr(at + 7, request.find("\r\n", at) - at - 7));
    }
    EXPECT_EQ(ranges, c.ranges);
  }
}

// What a second user or a hostile page could plant where the update reads and writes: a link or a
// hard link to a file outside the game folder, a FIFO, a device. None is read, waited on or
// written through: the check sees them as changed, the update replaces them with the release's
// file, and what they point to keeps its bytes. Bytes whose hash the release names are kept
// outside, so that a check that read through the planted entry would wrongly see it as installed.
TEST_F(UpdaterTest, PlantedLinksFifosAndDevicesAreNeitherReadNorWrittenThrough) {
  const std::string content = "the release's own bytes\n";
  const std::string secret = "bytes of the player's that live outside the game folder\n";
  struct Case {
    const char* name;
    std::string installed_hash;  // the hash the release gives a.pak
    std::function<void(const fs::path& game, const fs::path& outside)> plant;
  };
  const std::string resume = pathText(platform::FileWriter::resumableName("a.pak", sha256Hex(content)));
  std::vector<Case> cases = {
      {"the installed file is a hard link to a file outside", sha256Hex(secret),
       [](const fs::path& game, const fs::path& outside) { fs::create_hard_link(outside, game / "a.pak"); }},
      {"the partial download is a hard link to a file outside", sha256Hex(content),
       [&](const fs::path& game, const fs::path& outside) { fs::create_hard_link(outside, game / resume); }},
      {"the partial download is a folder", sha256Hex(content),
       [&](const fs::path& game, const fs::path&) { fs::create_directories(game / resume / "inside"); }},
  };
#ifndef _WIN32
  const std::vector<Case> links = {
      {"the installed file is a link to a file outside", sha256Hex(secret),
       [](const fs::path& game, const fs::path& outside) { fs::create_symlink(outside, game / "a.pak"); }},
      {"the installed file is a FIFO", sha256Hex(content),
       [](const fs::path& game, const fs::path&) { ASSERT_EQ(::mkfifo((game / "a.pak").c_str(), 0644), 0); }},
      {"the installed file is a link to a device that never ends", sha256Hex(content),
       [](const fs::path& game, const fs::path&) { fs::create_symlink("/dev/zero", game / "a.pak"); }},
      {"the partial download is a link to a file outside", sha256Hex(content),
       [&](const fs::path& game, const fs::path& outside) { fs::create_symlink(outside, game / resume); }},
      {"the partial download is a FIFO", sha256Hex(content),
       [&](const fs::path& game, const fs::path&) { ASSERT_EQ(::mkfifo((game / resume).c_str(), 0644), 0); }},
  };
  cases.insert(cases.end(), links.begin(), links.end());
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The release names a.pak with `installed_hash` for the check, and serves `content` for it.
    const VersionInfo checked{"2.0", std::vector<FileInfo>{{"a.pak", static_cast<std::int64_t>(content.size()), c.installed_hash, 0644}}};
    const VersionInfo served{"2.0", std::vector<FileInfo>{{"a.pak", static_cast<std::int64_t>(content.size()), sha256Hex(content), 0644}}};
    test::CannedServer peer([&](const std::string& request) {
      if (asksForContentList(request)) return std::string(kNoContentList);
      if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(served));
      return completeAnswer(content);
    });
    test::TempDir root;
    Engine e(root.path(), peer.url(), key);
    const fs::path outside = root.path() / "outside.txt";
    test::writeText(outside, secret);
    c.plant(e.game, outside);

    auto finished = std::async(std::launch::async, [&] {
      e.updater->storeRemote(kGameTarget, checked);
      auto listed = e.updater->GetFilesToUpdate(kGameTarget);
      e.updater->storeRemote(kGameTarget, served);
      auto updated = e.updater->DownloadAndUpdate(kGameTarget, *served.files);
      return std::make_pair(listed, updated);
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the update hangs";
    const auto [listed, updated] = finished.get();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 1u) << "the planted entry was read as the installed file";
    EXPECT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(test::readText(e.game / "a.pak"), content);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.game / "a.pak")));
    EXPECT_EQ(test::readText(outside), secret);
    EXPECT_TRUE(strayFiles(e.game).empty());
  }
}

TEST(UpdateMeter, FiguresFollowTheBytesAndTheRateOfTheLastSeconds) {
  using namespace std::chrono_literals;
  const auto t0 = UpdateMeter::Clock::now();
  UpdateMeter meter(10000, 4, t0);
  meter.plan(8000, 10000, -1);
  auto status = meter.status(t0);
  EXPECT_EQ(status["bytesToFetch"], 8000);
  EXPECT_EQ(status["bytesToWrite"], 10000);
  EXPECT_TRUE(status["bytesFree"].is_null()) << "the drive's room was not known";
  EXPECT_EQ(status["bytesDone"], 0);
  EXPECT_EQ(status["bytesTotal"], 10000);
  EXPECT_EQ(status["filesTotal"], 4);
  EXPECT_TRUE(status["secondsLeft"].is_null()) << "no rate known yet";
  EXPECT_FALSE(meter.due(t0 + 100ms));
  EXPECT_TRUE(meter.due(t0 + 250ms));

  // Bytes kept from an interrupted download are done but were not fetched now.
  meter.kept(2000);
  meter.fetched(1000, t0 + 1s);
  meter.fetched(1000, t0 + 2s);
  meter.fileDone();
  status = meter.status(t0 + 2s);
  EXPECT_EQ(status["bytesDone"], 4000);
  EXPECT_EQ(status["filesDone"], 1);
  EXPECT_EQ(status["bytesPerSecond"], 1000);
  EXPECT_EQ(status["secondsLeft"], 6);

  // The rate is that of the last five seconds: a stall shows, and what came before it no longer
  // counts.
  EXPECT_EQ(meter.status(t0 + 6s)["bytesPerSecond"], 400);
  meter.fetched(3000, t0 + 21s);
  status = meter.status(t0 + 21s);
  EXPECT_EQ(status["bytesPerSecond"], 600);
  EXPECT_EQ(status["secondsLeft"], 5);
  meter.fetched(3000, t0 + 22s);
  EXPECT_EQ(meter.status(t0 + 22s)["secondsLeft"], 0);
}

// Random bytes: only real reuse spares a game file's bytes from being fetched.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// What the service sent of a file: the whole file (no range) or one range.
struct Fetch {
  std::string file;
  std::string range;
  std::uint64_t bytes() const {
    const auto dash = range.find('-');
    return std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
  }
};

class DeltaUpdateTest : public UpdaterRouteTest {
 protected:
  // Publishes a release of `files` (path, content) as the latest.
  void publish(const std::string& version, const std::map<std::string, std::string>& files) {
    const fs::path folder = dir / ("release-" + version);
    for (const auto& [path, content] : files) {
      test::writeText(folder / pathFromText(path), content);
      by_hash["/orvo/content/" + sha256Hex(content)] = path;
    }
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", version, pathText(folder)});
  }
  // Updates to the latest release; the file answers the service sent for it, and the chunk
  // indexes it was asked for.
  std::pair<std::vector<Fetch>, int> update(Engine& e) {
    const std::size_t from = test::serviceLog(data).size();
    EXPECT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
    auto updated = e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
    EXPECT_TRUE(updated) << updated.error().text();
    std::vector<Fetch> fetches;
    int indexes = 0;
    std::istringstream lines(test::serviceLog(data).substr(from));
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || event.value("message", "") != "Request") continue;
      if (event.value("path", "") == "/orvo/updates/chunks") ++indexes;
      if (event.value("path", "") == "/orvo/updates/files" && event.value("file", "") != "version.json") {
        fetches.push_back({event.value("file", ""), event.value("range", "")});
      }
      // These files are noise: none has a compressed form, so the content is the file itself.
      if (auto file = by_hash.find(event.value("path", "")); file != by_hash.end()) {
        fetches.push_back({file->second, event.value("range", "")});
      }
    }
    return {fetches, indexes};
  }
  std::map<std::string, std::string> by_hash;  // content path: the file published with it
  // The index the service keeps for `content`.
  fs::path indexOf(const std::string& content) {
    const std::string digest = sha256Hex(content);
    return data / "blobs" / digest.substr(0, 2) / (digest + ".chunks");
  }
};

// A changed file is rebuilt from the chunks the installed files hold, only the rest fetched as
// ranges; a renamed file is fetched not at all; a damaged installed file, a service without
// indexes and an index that does not fit the file all still end with the release's bytes.
INSTANTIATE_TEST_SUITE_P(Routes, DeltaUpdateTest, ::testing::Values(Route::ByPath, Route::ByHash), routeName);

TEST_P(DeltaUpdateTest, ChangedFilesAreRebuiltFromInstalledChunksAndFetchedWholeWhenThatCannotWork) {
  const std::string big = noise(6 << 20, 1);
  std::string inserted = big;
  inserted.insert(200000, noise(5000, 2));
  std::string edited = big;
  edited.replace(3000000, 4000, noise(4000, 3));
  struct Case {
    const char* name;
    std::map<std::string, std::string> next;
    std::function<void(Engine&)> before;  // after the release, before the update
    std::function<void(const std::vector<Fetch>&)> expect;
    const char* logged = nullptr;
    std::int64_t kept = 0;  // bytes a cut-off update left, neither fetched nor reused now
  } cases[] = {
      {"an insertion near the start: only the chunks around it",
       {{"big.pak", inserted}, {"small.txt", "small"}},
       {},
       [](const std::vector<Fetch>& fetches) {
         std::uint64_t fetched = 0;
         for (const auto& f : fetches) {
           EXPECT_EQ(f.file, "big.pak");
           EXPECT_FALSE(f.range.empty()) << "fetched whole";
           if (!f.range.empty()) fetched += f.bytes();
         }
         EXPECT_GE(fetched, 5000u);
         EXPECT_LE(fetched, 3u * chunks::kMaxSize);
       }},
      {"a delta cut off before its change: resumed, only the chunks around the change fetched",
       {{"big.pak", edited}, {"small.txt", "small"}},
       [&edited](Engine& e) {
         test::writeText(e.game / platform::FileWriter::resumableName("big.pak", sha256Hex(edited)),
                         edited.substr(0, 1000000));
       },
       [](const std::vector<Fetch>& fetches) {
         std::uint64_t fetched = 0;
         for (const auto& f : fetches) {
           EXPECT_FALSE(f.range.empty()) << "fetched whole";
           if (!f.range.empty()) fetched += f.bytes();
         }
         EXPECT_GE(fetched, 4000u);
         EXPECT_LE(fetched, 3u * chunks::kMaxSize) << "the rest fetched instead of rebuilt";
       },
       nullptr,
       1000000},
      {"a delta cut off past its change: resumed, the rest rebuilt with no request",
       {{"big.pak", edited}, {"small.txt", "small"}},
       [&edited](Engine& e) {
         test::writeText(e.game / platform::FileWriter::resumableName("big.pak", sha256Hex(edited)),
                         edited.substr(0, 4500000));
       },
       [](const std::vector<Fetch>& fetches) { EXPECT_TRUE(fetches.empty()); },
       nullptr,
       4500000},
      {"a file renamed unchanged: rebuilt from local bytes, no request for it",
       {{"data/renamed.pak", big}, {"small.txt", "small"}},
       {},
       [](const std::vector<Fetch>& fetches) { EXPECT_TRUE(fetches.empty()); }},
      {"a damaged installed file: its damaged part is fetched, and the file comes out right",
       {{"big.pak", edited}, {"small.txt", "small"}},
       [](Engine& e) {
         std::string damaged = test::readText(e.game / "big.pak");
         damaged.replace(1000000, 100000, std::string(100000, 'x'));
         test::writeText(e.game / "big.pak", damaged);
       },
       [](const std::vector<Fetch>& fetches) {
         std::uint64_t fetched = 0;
         for (const auto& f : fetches) fetched += f.range.empty() ? 0 : f.bytes();
         EXPECT_GE(fetched, 100000u);
         EXPECT_LT(fetched, 1u << 20);
       }},
      {"an installed file hard-linked to a file outside the folder is never read as a source",
       {{"big.pak", edited}, {"small.txt", "small"}},
       [](Engine& e) {
         const fs::path outside = e.game.parent_path() / "outside.pak";
         fs::rename(e.game / "big.pak", outside);
         fs::create_hard_link(outside, e.game / "big.pak");
       },
       [](const std::vector<Fetch>& fetches) {
         ASSERT_EQ(fetches.size(), 1u);
         EXPECT_EQ(fetches[0].range, "");
       }},
      {"a service without indexes: the file whole",
       {{"big.pak", inserted}, {"small.txt", "small"}},
       [this](Engine&) {
         for (const auto& entry : fs::recursive_directory_iterator(data / "blobs")) {
           if (entry.path().extension() == ".chunks") fs::remove(entry.path());
         }
       },
       [](const std::vector<Fetch>& fetches) {
         ASSERT_EQ(fetches.size(), 1u);
         EXPECT_EQ(fetches[0].file, "big.pak");
         EXPECT_EQ(fetches[0].range, "");
       }},
      {"an index whose chunks do not add up to the file: refused, the file whole",
       {{"big.pak", edited}, {"small.txt", "small"}},
       [this, &edited](Engine&) {
         auto index = chunks::decodeIndex(test::readText(indexOf(edited)), edited.size()).value();
         index.pop_back();
         test::writeText(indexOf(edited), chunks::encodeIndex(edited.size(), index));
       },
       [](const std::vector<Fetch>& fetches) {
         ASSERT_EQ(fetches.size(), 1u);
         EXPECT_EQ(fetches[0].range, "");
       },
       "Refused the service's chunk index; fetching the file whole"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    test::TempDir root;
    Engine e(root.path(), service->url(), key);
    publish("base-" + std::to_string(round), {{"big.pak", big}, {"small.txt", "small"}});
    // A first install has nothing to rebuild from: no index is worth its round trip.
    EXPECT_EQ(update(e).second, 0) << "chunk indexes asked for by a first install";
    ASSERT_EQ(test::readText(e.game / "big.pak"), big);
    publish("next-" + std::to_string(round), c.next);
    if (c.before) c.before(e);
    e.shell.events.clear();
    const auto [fetches, indexes] = update(e);
    c.expect(fetches);
    for (const auto& [path, content] : c.next) EXPECT_EQ(test::readText(e.game / pathFromText(path)), content) << path;
    EXPECT_TRUE(strayFiles(e.game).empty());
    if (c.logged) {
      EXPECT_FALSE(logs.withMessage(c.logged).empty());
    }
    // The page hears what came from the service and what from the installed files.
    nlohmann::json last;
    for (const auto& ev : e.shell.events) {
      if (ev.name == "updateStatus") last = ev.payload;
    }
    EXPECT_EQ(last.value("bytesFetched", 0) + last.value("bytesReused", 0) + c.kept,
              static_cast<std::int64_t>(c.next.begin()->second.size()))
        << last.dump();
  }
}

// A delta that loses its way stays a delta. A chunk index that broke off on its way is not an
// index the service lacks: the file waits, with what it kept, for the next update, which can
// still rebuild it, instead of being fetched whole (by path, or from the content hosts). Content
// hosts that fail in the middle of a rebuild leave the missing chunks to the file route, as
// ranges, not the rest of the file. In front of the service, a peer that breaks what the case
// says and passes the rest on.
TEST_P(UpdaterRouteTest, ADeltaThatLosesItsIndexOrItsContentHostsIsNotFetchedWhole) {
  const std::string old_big = noise(3 << 20, 1);
  std::string new_big = old_big;
  new_big.replace(1500000, 4000, noise(4000, 2));
  test::writeText(dir / "release-3" / "big.pak", new_big);
  test::serviceTool(
      {"publish", "--data", pathText(data), "tolvenar", "3.0", pathText(dir / "release-3")});
  struct Case {
    const char* name;
    bool index_breaks_off;
    bool content_hosts_fail;
  } cases[] = {{"the chunk index breaks off", true, false},
               {"every content host fails", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> whole{0};
    std::atomic<std::int64_t> ranged_bytes{0};
    test::CannedServer peer([&](const std::string& request) {
      const std::size_t from = request.find(' ') + 1;
      const std::string target = request.substr(from, request.find(' ', from) - from);
      const std::string not_found =
          "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      if (c.index_breaks_off && target.starts_with("/orvo/updates/chunks")) {
        return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n") +
               std::string(100, 'x');
      }
      if (c.content_hosts_fail && target.starts_with("/orvo/content/")) {
        return std::string(
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      }
      std::string range;
      if (const auto at = request.find("Range: "); at != std::string::npos) {
        range = request.substr(at + 7, request.find("\r\n", at) - at - 7);
      }
      const bool big = target.starts_with("/orvo/updates/files") &&
                       target.find("path=big.pak") != std::string::npos;
      const bool big_by_hash = target.starts_with("/orvo/content/" + sha256Hex(new_big));
      if ((big || big_by_hash) && range.empty()) ++whole;
      net::HttpClient http;
      net::HttpRequest forward{.url = service->url() + target, .headers = {{"X-API-Key", key}}};
      if (!range.empty()) forward.headers.emplace_back("Range", range);
      std::string head;
      forward.on_header = [&](std::string_view name, std::string_view value) {
        if (net::isHeader(name, "content-range"))
          head += "Content-Range: " + std::string(value) + "\r\n";
      };
      auto answer = http.fetch(forward, 16 << 20);
      if (!answer || (answer->first.status != 200 && answer->first.status != 206)) return not_found;
      if (big && !range.empty()) ranged_bytes += static_cast<std::int64_t>(answer->second.size());
      // The content comes from the service itself, as from a content host.
      std::string body = answer->second;
      if (target.starts_with("/orvo/updates/content")) {
        auto list = nlohmann::json::parse(body);
        list["hosts"] = {service->url()};
        if (c.content_hosts_fail) list["hosts"] = nlohmann::json::array();
        body = list.dump();
      }
      return std::string(answer->first.status == 206 ? "HTTP/1.1 206 Partial Content\r\n"
                                                     : "HTTP/1.1 200 OK\r\n") +
             "Connection: close\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    });
    test::TempDir root;
    Engine e(root.path(), peer.url(), key);
    test::writeText(e.game / "big.pak", old_big);
    ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
    auto updated =
        e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value());
    EXPECT_EQ(whole, 0) << "fetched whole";
    if (c.index_breaks_off) {
      ASSERT_FALSE(updated);
      EXPECT_THAT(updated.error().text(), HasSubstr("response body"));
      EXPECT_EQ(test::readText(e.game / "big.pak"), old_big);
    } else {
      ASSERT_TRUE(updated) << updated.error().text();
      EXPECT_EQ(test::readText(e.game / "big.pak"), new_big);
      EXPECT_LE(ranged_bytes, 3 * chunks::kMaxSize) << "the rest fetched instead of rebuilt";
    }
  }
}

TEST(FileRetry, WaitsGrowAtRandomWithinTheirBoundsUntilTheTimeIsSpent) {
  using namespace std::chrono_literals;
  struct Case {
    platform::FileRetry::Policy policy;
    std::uint64_t seed;
  } cases[] = {
      {{}, 1},
      {{}, 42},
      {{.first = 10ms, .longest = 100ms, .total = 1000ms}, 7},
      {{.first = 50ms, .longest = 50ms, .total = 175ms}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    platform::FileRetry retry(c.policy, c.seed);
    std::vector<std::chrono::milliseconds> waits;
    while (auto w = retry.next()) waits.push_back(*w);
    ASSERT_FALSE(waits.empty());
    std::chrono::milliseconds sum{0};
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_LE(waits[i], c.policy.longest);
      // Only the last wait may be cut short, to end at the total.
      if (i + 1 < waits.size()) {
        EXPECT_GE(waits[i], c.policy.first);
      }
      sum += waits[i];
    }
    EXPECT_EQ(sum, c.policy.total) << "tries until the whole time is spent, and no longer";
    EXPECT_EQ(retry.waited(), c.policy.total);
    EXPECT_FALSE(retry.next());
  }
  // Two retries with other seeds do not wait in step.
  platform::FileRetry a({}, 1), b({}, 2);
  bool differ = false;
  for (int i = 0; i < 5; ++i) differ = differ || a.next() != b.next();
  EXPECT_TRUE(differ);
}

// What a player reads when another program would not let go of a file in time.
TEST(FileRetry, AFileHeldForGoodIsNamedWithWhatHoldsIt) {
  const fs::path file = fs::path("game") / "data.pak";
  struct Case {
    const char* verb;
    std::string holders;
    long long waited;
    std::string expected;
  } cases[] = {
      {"replace", "", 30, "cannot replace " + pathText(file) + ": another program holds it (waited 30 s); close it and update again"},
      {"move", "Scanner.exe (process 412)", 31,
       "cannot move " + pathText(file) + ": another program holds it: Scanner.exe (process 412) (waited 31 s); close it and update again"},
      {"remove", "Editor (process 7), Game (process 9)", 30,
       "cannot remove " + pathText(file) + ": another program holds it: Editor (process 7), Game (process 9) (waited 30 s); close it and update again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    const Error e = platform::heldFileError(c.verb, file, c.holders, c.waited);
    EXPECT_EQ(e.text(), c.expected);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
}

// Chunk indexes fetched side by side share one budget: a reservation that would pass it waits for
// the others to end, and one larger than the whole budget still runs, alone.
TEST(MemoryBudget, ReservationsPastTheBudgetWaitTheirTurn) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Reservation> first(std::in_place, budget, 60);
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    MemoryBudget::Reservation held(budget, 60);
    second_held = true;
    EXPECT_EQ(budget.used(), 60u);
  });
  // The second is seen waiting for its turn, not merely not yet started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (budget.waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_FALSE(second_held) << "two reservations past the budget held at once";
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
  {
    MemoryBudget::Reservation alone(budget, 500);
    EXPECT_EQ(budget.used(), 500u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(RatePace, EveryTransferBooksItsShareOfTheLimit) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  const auto t0 = RatePace::Clock::now();
  RatePace pace(1000);  // bytes per second
  auto wait = [&](std::int64_t bytes, RatePace::Clock::duration at) {
    return std::chrono::duration_cast<milliseconds>(pace.book(bytes, t0 + at)).count();
  };
  EXPECT_EQ(wait(500, 0s), 0) << "half a second's worth passes at once";
  EXPECT_EQ(wait(1000, 0s), 500);
  EXPECT_EQ(wait(1000, 0s), 1500) << "a second transfer waits behind the first";
  EXPECT_EQ(wait(100, 3s), 0);
  // Time nobody used is not saved up: after a pause only the burst passes without a wait.
  EXPECT_EQ(wait(2000, 10s), 1000);
  RatePace none(0);
  EXPECT_EQ(none.book(1 << 30, t0), RatePace::Clock::duration::zero());
}

// Cancel stops an update even while its transfer waits for bytes: nothing half-written is
// installed, what arrived is kept, and the next update continues from there.
TEST_F(UpdaterTest, CancelStopsAWaitingTransferAndKeepsWhatArrived) {
  const std::string content(300000, 'c');
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"a.pak", 300000, sha256Hex(content), 0644}}};
  std::atomic<int> file_requests{0};
  test::CannedServer peer([&](const std::string& request) {
    if (asksForContentList(request)) return std::string(kNoContentList);
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(manifest));
    if (++file_requests == 1) {
      return std::string(test::CannedServer::kHold) + ok + "300000\r\n\r\n" + content.substr(0, 100000);
    }
    return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes 100000-299999/300000\r\n"
           "Content-Length: 200000\r\n\r\n" + content.substr(100000);
  });
  test::TempDir root;
  Engine e(root.path(), peer.url(), key);
  test::writeText(e.game / "a.pak", "old");
  e.updater->storeRemote(kGameTarget, manifest);
  auto running = std::async(std::launch::async, [&] { return e.updater->DownloadAndUpdate(kGameTarget, *manifest.files); });
  auto bytesDone = [&] {
    std::int64_t done = 0;
    for (const auto& event : e.shell.events) {
      if (event.name == "updateStatus") done = event.payload["bytesDone"].get<std::int64_t>();
    }
    return done;
  };
  for (int i = 0; i < 500 && bytesDone() < 100000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(bytesDone(), 100000) << "the first part never arrived";
  e.updater->CancelUpdate(kGameTarget);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "cancel did not stop the transfer";
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Update cancelled");
  EXPECT_EQ(test::readText(e.game / "a.pak"), "old");
  EXPECT_EQ(strayFiles(e.game).size(), 1u);
  ASSERT_EQ(logs.withMessage("Update cancelled").size(), 1u);
  EXPECT_EQ(logs.withMessage("Update cancelled")[0]["kept"], 100000);

  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, *manifest.files));
  EXPECT_EQ(test::readText(e.game / "a.pak"), content);
  EXPECT_TRUE(strayFiles(e.game).empty());
  std::optional<nlohmann::json> final_status;
  for (const auto& event : e.shell.events) {
    if (event.name == "updateStatus") final_status = event.payload;
  }
  ASSERT_TRUE(final_status);
  EXPECT_EQ((*final_status)["bytesDone"], 300000);
  EXPECT_EQ((*final_status)["filesDone"], 1);
  EXPECT_EQ((*final_status)["filesTotal"], 1);
}

// Files travel side by side: the small ones finish while a large one still waits for its bytes,
// yet the progress texts name each file in manifest order, once every file before it is done.
TEST_F(UpdaterTest, FilesTravelSideBySideAndTheirTextsKeepManifestOrder) {
  const std::string big(300000, 'a');
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"a.pak", 300000, sha256Hex(big), 0644},
                                                          {"b.pak", 3, sha256Hex("bee"), 0644},
                                                          {"c.pak", 3, sha256Hex("sea"), 0644}}};
  std::atomic<int> big_requests{0};
  test::CannedServer peer([&](const std::string& request) {
    if (asksForContentList(request)) return std::string(kNoContentList);
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(manifest));
    if (request.find("path=b.pak") != std::string::npos) return ok + "3\r\n\r\nbee";
    if (request.find("path=c.pak") != std::string::npos) return ok + "3\r\n\r\nsea";
    if (++big_requests == 1) return std::string(test::CannedServer::kHold) + ok + "300000\r\n\r\n" + big.substr(0, 100000);
    // The rest from where the launcher's kept part ends: on a loaded machine, less than the
    // 100,000 bytes sent may have arrived before the cancel.
    std::size_t from = 0;
    if (const auto at = request.find("Range: bytes="); at != std::string::npos) from = std::stoul(request.substr(at + 13));
    return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " + std::to_string(from) +
           "-299999/300000\r\nContent-Length: " + std::to_string(300000 - from) + "\r\n\r\n" + big.substr(from);
  });
  test::TempDir root;
  Engine e(root.path(), peer.url(), key);
  e.updater->storeRemote(kGameTarget, manifest);
  auto first = std::async(std::launch::async, [&] { return e.updater->DownloadAndUpdate(kGameTarget, *manifest.files); });
  bool others_done = false;
  for (int i = 0; i < 500 && !others_done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    others_done = fs::exists(e.game / "b.pak") && fs::exists(e.game / "c.pak");
  }
  EXPECT_TRUE(others_done) << "the small files waited for the large one";
  EXPECT_THAT(e.progress(), ElementsAre("Starting update...\n", "a.pak... "));
  e.updater->CancelUpdate(kGameTarget);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(first.get());

  const std::size_t before = e.progress().size();
  const auto resumed = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files);
  ASSERT_TRUE(resumed) << resumed.error().text() << " (after " << big_requests.load() << " requests for a.pak)";
  auto progress = e.progress();
  EXPECT_EQ(std::vector<std::string>(progress.begin() + static_cast<std::ptrdiff_t>(before), progress.end()),
            (std::vector<std::string>{"Starting update...\n", "a.pak... ", "DONE!\n", "b.pak... ", "DONE!\n",
                                      "c.pak... ", "DONE!\n", "Downloading version.json... ", "DONE!\n"}));
  EXPECT_EQ(test::readText(e.game / "a.pak"), big);
  EXPECT_EQ(big_requests.load(), 2);
}

// Partial downloads belong to one content: another release's are thrown away, and one that was
// complete when the update was cut off is installed without a transfer.
TEST_F(UpdaterTest, PartialDownloadsAreKeptOnlyForTheirOwnContent) {
  const std::string content = "the whole of it";
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"a.pak", static_cast<std::int64_t>(content.size()),
                                                           sha256Hex(content), 0644}}};
  std::atomic<int> file_requests{0};
  test::CannedServer peer([&](const std::string& request) {
    if (asksForContentList(request)) return std::string(kNoContentList);
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(manifest));
    ++file_requests;
    return ok + std::to_string(content.size()) + "\r\n\r\n" + content;
  });
  test::TempDir root;
  Engine e(root.path(), peer.url(), key);
  const fs::path stale = e.game / platform::FileWriter::resumableName("a.pak", std::string(64, 'f'));
  const fs::path other = e.game / platform::FileWriter::resumableName("gone.pak", sha256Hex(content));
  test::writeText(stale, "old release");
  test::writeText(other, content);
  test::writeText(e.game / platform::FileWriter::resumableName("a.pak", sha256Hex(content)), content);
  e.updater->storeRemote(kGameTarget, manifest);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, *manifest.files));
  EXPECT_EQ(file_requests.load(), 0) << "the complete partial download needed no transfer";
  EXPECT_EQ(test::readText(e.game / "a.pak"), content);
  EXPECT_TRUE(strayFiles(e.game).empty());

#ifndef _WIN32
  // In a game folder where every user may create files, another user plants the partial: were
  // it continued, it would become the installed file, theirs to rewrite at will.
  if (::geteuid() != 0) return;  // only root can plant a file as another user
  fs::remove(e.game / "a.pak");
  fs::permissions(e.game, fs::perms(01777));
  const fs::path planted =
      e.game / platform::FileWriter::resumableName("a.pak", sha256Hex(content));
  test::writeText(planted, content);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, *manifest.files));
  EXPECT_EQ(file_requests.load(), 1) << "another user's partial download was continued";
  struct stat st {};
  ASSERT_EQ(::stat((e.game / "a.pak").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(test::readText(e.game / "a.pak"), content);
#endif
}

// The second update of a target waits for the first, which the service holds mid-file until the
// second is known to be waiting; then each update's pieces stand together.
TEST_F(UpdaterTest, OverlappingUpdatesOfOneTargetTakeTurns) {
  test::TempDir root;
  const VersionInfo manifest{"2.0", std::vector<FileInfo>{{"a.pak", 5, sha256Hex("alpha"), 0644}}};
  std::promise<void> go_on;
  auto held = go_on.get_future().share();
  std::atomic<int> file_requests{0};
  test::CannedServer holding([&](const std::string& request) {
    if (asksForContentList(request)) return std::string(kNoContentList);
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    if (request.find("path=version.json") != std::string::npos) return completeAnswer(models::toJsonText(manifest));
    if (++file_requests == 1) held.wait();
    return ok + "5\r\n\r\nalpha";
  });
  Engine e(root.path(), holding.url(), key);
  e.updater->storeRemote(kGameTarget, manifest);
  Result<void> first, second;
  std::thread a([&] { first = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files); });
  auto waitFor = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return file_requests.load() == 1; })) << "the first update never asked for its file";
  std::thread b([&] { second = e.updater->DownloadAndUpdate(kGameTarget, *manifest.files); });
  EXPECT_TRUE(waitFor([&] { return !logs.withMessage("Waiting for the running update of this target to finish").empty(); }));
  go_on.set_value();
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_EQ(file_requests.load(), 2);
  const std::vector<std::string> one = {"Starting update...\n", "a.pak... ", "DONE!\n", "Downloading version.json... ",
                                        "DONE!\n"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(e.progress(), both);
}

#ifndef _WIN32
// Folders the launcher makes get 0755 whatever umask it was started with: the game folder after
// the question, the folders on the way to an installed file, and the settings folder.
TEST_F(UpdaterTest, FoldersAreMadeWithTheirModeWhateverTheUmask) {
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } strict;
  test::TempDir root;
  Engine e(root.path() / "deep" / "er", service->url(), key, false);
  e.shell.answerNextDialog(Result<std::string>("Yes"));
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, e.updater->GetFilesToUpdate(kGameTarget).value()));
  // A first save, where no settings file exists yet.
  fs::create_directories(root / "fresh");
  auto fresh = config::ConfigStore::create({.executable_dir = e.layout.exe_dir(),
                                            .settings_base = pathText(root / "fresh"),
                                            .protector = e.protector.get()});
  auto saved = fresh->Save(fresh->GetConfig());
  ASSERT_TRUE(saved) << saved.error().text();
  for (const fs::path& folder : {e.game, e.game / "data", e.game / "data" / "maps",
                                 root / "fresh" / "orvo-updater-client"}) {
    SCOPED_TRACE(pathText(folder));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
  }
}
#endif

TEST_F(UpdaterTest, GameFolderQuestionAndItsAnswers) {
  struct Case {
    const char* name;
    std::optional<Result<std::string>> answer;
    bool exists_after;
    std::string progress;
  } cases[] = {
      {"yes creates it", Result<std::string>("Yes"), true, ""},
      {"no skips the check", Result<std::string>("No"), false, "Update check skipped because game folder does not exist"},
      {"failed dialog counts as no", Result<std::string>(fail("no window")), false, "Update check skipped because game folder does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Engine e(root.path(), service->url(), key, false);
    e.shell.answerNextDialog(*c.answer);
    ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
    EXPECT_EQ(fs::exists(e.game), c.exists_after);
    ASSERT_EQ(e.shell.dialogs.size(), 1u);
    EXPECT_EQ(e.shell.dialogs[0].title, "Game folder not found");
    EXPECT_EQ(e.shell.dialogs[0].message,
              "Configured game folder does not exist at " + pathText(e.game) +
                  ". Do you want to create it?\n\n If not, you will have to change the configured folder in the settings.");
    auto progress = e.progress();
    EXPECT_EQ(progress.empty() ? "" : progress[0], c.progress);
  }
  // A file in the folder's place counts as existing; a folder that cannot be made is reported.
  test::TempDir root;
  Engine e(root.path(), service->url(), key, false);
  test::writeText(e.game, "not a folder");
  EXPECT_TRUE(e.updater->CheckIfGameFolderExists().value());
  Engine blocked(root.path() / "b", service->url(), key, false);
  // Nothing is there, yet nothing can be made there.
  test::writeText(root / "b" / "appdata" / "orvo-updater-client" / "config.toml",
                  "game-folder = '/proc/orvo-no-such-folder/game'\n");
  blocked.store = config::ConfigStore::create({.executable_dir = blocked.layout.exe_dir(),
                                               .settings_base = pathText(blocked.layout.base()),
                                               .protector = blocked.protector.get()});
  blocked.reopen();
  auto made = blocked.updater->CheckIfGameFolderExists();
  ASSERT_FALSE(made);
  ASSERT_EQ(blocked.shell.dialogs.size(), 2u);
  EXPECT_EQ(blocked.shell.dialogs[1].title, "Error creating game folder");
  EXPECT_THAT(blocked.shell.dialogs[1].message, StartsWith("Error: game repo folder does not exist and had error creating it at "));
}

// The update that runs when the launcher opens makes a missing game folder without a dialog, and
// a folder that cannot be made fails with its name.
TEST_F(UpdaterTest, TheUpdateOnOpeningMakesTheGameFolderWithoutAsking) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key, false);
  ASSERT_TRUE(e.updater->PrepareGameFolder());
  EXPECT_TRUE(fs::is_directory(e.game));
  ASSERT_TRUE(e.updater->PrepareGameFolder()) << "an existing folder is left as it is";
  ASSERT_TRUE(e.updater->CheckUpdatesFor(kGameTarget));
  auto files = e.updater->GetFilesToUpdate(kGameTarget);
  ASSERT_TRUE(files);
  ASSERT_TRUE(e.updater->DownloadAndUpdate(kGameTarget, *files));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "2.0");
  EXPECT_TRUE(e.shell.dialogs.empty());

  Engine blocked(root.path() / "b", service->url(), key, false);
  test::writeText(root / "b" / "appdata" / "orvo-updater-client" / "config.toml",
                  "game-folder = '" + pathText(root / "a file" / "game") + "'\n");
  test::writeText(root / "a file", "not a folder");
  blocked.store = config::ConfigStore::create({.executable_dir = blocked.layout.exe_dir(),
                                               .settings_base = pathText(blocked.layout.base()),
                                               .protector = blocked.protector.get()});
  blocked.reopen();
  auto made = blocked.updater->PrepareGameFolder();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().text(), StartsWith("cannot create the game folder " + pathText(root / "a file" / "game")));
  EXPECT_TRUE(blocked.shell.dialogs.empty());
}

// Another game folder saved in the settings counts at once: its installed version, not the one
// read at start.
TEST_F(UpdaterTest, AnotherGameFolderIsReadAsSoonAsItIsSaved) {
  test::TempDir root;
  Engine e(root.path(), service->url(), key);
  test::writeText(e.game / "version.json", R"({"version":"1.0","files":[]})");
  e.reopen();
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "1.0");
  const fs::path other = root / "other game";
  test::writeText(other / "version.json", R"({"version":"1.5","files":[]})");
  auto config = e.store->GetConfig();
  config.game_folder = pathText(other);
  ASSERT_TRUE(e.store->Save(config));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "1.5");
  config.game_folder = pathText(root / "empty");
  ASSERT_TRUE(e.store->Save(config));
  EXPECT_EQ(e.updater->GetLocalVersionString(kGameTarget), "") << "a folder without a game has no version";
}

}  // namespace
}  // namespace orvo
