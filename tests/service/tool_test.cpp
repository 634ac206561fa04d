#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/version_info.h"
#include "service/release_store.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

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
  for (auto it = fs::recursive_directory_iterator(data / "blobs"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++(it->path().extension() == ".chunks" ? indexes : blobs);
  }
  EXPECT_EQ(blobs, 4u) << "game and shared.pak stored once for both versions";
  EXPECT_EQ(indexes, blobs) << "every blob has its chunk index";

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

TEST(ToolTest, CommandsExplainThemselves) {
  // Each command's help shows that command's own usage, and no other's.
  struct Case {
    const char* command;
    const char* usage;
  } cases[] = {
      {"serve", "\n  serve --data DIR --listen HOST:PORT"},
      {"publish", "\n  publish --data DIR TARGET VERSION FOLDER"},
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
