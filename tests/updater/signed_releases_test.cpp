// Releases trusted through signed metadata: the launcher's engine against a repository signed by
// another implementation (@tufjs/models, served by a small Node server) and against our service,
// with the attacks the metadata exists to stop.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/tuf/metadata.h"
#include "client/net/http_client.h"
#include "client/shell/fake_shell.h"
#include "client/update/updater.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every file below `folder` with its content: what is installed. (Files that arrived whole and
// checked are kept aside, hidden, for the next update; they are not installed.)
std::map<std::string, std::string> installed(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = pathText(entry.path().lexically_relative(folder));
    if (entry.is_regular_file() && name.find(".orvo-resume-") == std::string::npos) {
      out[name] = test::readText(entry.path());
    }
  }
  return out;
}

// The repository of tests/tuf/foreign-repository.mjs, running until the test ends.
class ForeignRepository {
 public:
  explicit ForeignRepository(const fs::path& dir) : m_dir(dir) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = ORVO_FOREIGN_REPOSITORY;
    const std::string where = pathText(dir);
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(where.c_str()),
                    nullptr};
    if (posix_spawnp(&m_pid, "node", &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn node");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("listening on ")) throw std::runtime_error("the repository did not start: " + line);
    m_url = line.substr(13);
  }
  ~ForeignRepository() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  const std::string& url() const { return m_url; }
  std::string root() const { return test::readText(m_dir / "root.json"); }
  // Changes the repository as the named step of the script does.
  void step(const std::string& name) {
    net::HttpClient http;
    auto r = http.fetch({.method = "POST", .url = m_url + "/step/" + name}, 1024);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->first.status, 200) << name;
  }

 private:
  fs::path m_dir;
  pid_t m_pid = -1;
  std::string m_url;
};

// A launcher's engine that trusts `root`, with its game folder at <root folder>/game.
struct SignedEngine : test::LayoutStore {
  SignedEngine(const fs::path& dir, const std::string& server, const std::string& key, std::string root)
      : LayoutStore(dir, "server = '" + server + "'\nsecret-key = '" + key + "'\ngame-folder = '" +
                             pathText(dir / "game") + "'\n"),
        game(dir / "game"),
        trusted_root(std::move(root)) {
    fs::create_directories(game);
    reopen();
  }
  // A later start of the launcher: only what it kept in its settings folder carries over.
  void reopen() {
    updater = Updater::NewUpdater({.store = store.get(),
                                   .version = "0.1.0-1",
                                   .platform = {"linux", "x86_64"},
                                   .executable_dir = layout.exe_dir(),
                                   .trusted_root = trusted_root,
                                   .metadata_deadline = std::chrono::seconds(3)});
    updater->setContext(&shell);
  }
  // What the player's "Check for updates" and then "Update" do.
  Result<void> update() {
    if (auto checked = updater->CheckUpdatesFor(kGameTarget); !checked) return checked;
    auto files = updater->GetFilesToUpdate(kGameTarget);
    if (!files) return fail(files.error());
    if (files->empty()) return {};
    return updater->DownloadAndUpdate(kGameTarget, *files);
  }
  std::string version() { return updater->GetLocalVersionString(kGameTarget); }
  std::int64_t keptRootVersion() {
    auto e = tuf::readEnvelope(test::readText(store->settingsFolder() / "tuf" / "root.json"), "root");
    return e ? e->version : 0;
  }

  fs::path game;
  std::string trusted_root;
  shell::FakeShell shell;
  std::unique_ptr<Updater> updater;
};

class ForeignRepositoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  ForeignRepository repository{dir.path() / "repository"};
  SignedEngine engine{dir.path() / "launcher", repository.url(), "", repository.root()};
};

// Made with @tufjs/models, not by us: our launcher installs its release and the next one.
TEST_F(ForeignRepositoryTest, ItsReleasesInstallAndUpdate) {
  ASSERT_TRUE(engine.update()) << "first install";
  EXPECT_EQ(engine.version(), "1.0.0");
  EXPECT_EQ(test::readText(engine.game / "data" / "level1.dat"), "level one\n");
  repository.step("publish");
  auto updated = engine.update();
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(engine.version(), "2.0.0");
  EXPECT_EQ(test::readText(engine.game / "data" / "level1.dat"), "level one, new\n");
  // What it accepted was kept in the settings folder, not beside the game.
  EXPECT_TRUE(fs::exists(engine.store->settingsFolder() / "tuf" / "targets.json"));
  EXPECT_FALSE(fs::exists(engine.game / "tuf"));
}

// Each attack comes after a first install (and, for a rollback, after a newer release was
// trusted); the launcher is started again before it, so trust must have been kept on disk. Each
// is refused, naming what happened, with the installed game unchanged.
TEST_F(ForeignRepositoryTest, AttacksAreRefusedAndNothingIsInstalled) {
  struct Attack {
    const char* name;
    bool after_update;  // the attack follows a trusted newer release
    const char* refusal;
  };
  const Attack attacks[] = {
      {"replay-timestamp", true, "(timestamp) version 1, older than version 2 which this launcher already trusts"},
      {"rollback-snapshot", true, "(snapshot) version 1, older than version 2"},
      {"rollback-targets", true, "(targets.json) version 1, older than version 2"},
      {"rollback-root", false, "it names version 1 instead of 2"},
      {"expire-timestamp", false, "(timestamp) expired on "},
      {"expire-snapshot", false, "(snapshot) expired on "},
      {"expire-targets", false, "(targets) expired on "},
      {"expire-root", false, "(root) expired on "},
      {"below-threshold", false, "signed by 1 of the 2 keys root needs"},
      {"rotate-root-new-keys-only", false, "signed by 0 of the 2 keys root needs"},
      {"unknown-key", false, "(timestamp) is not signed by enough trusted keys: signed by 0 of the 1"},
      {"mix-and-match", false, "targets are version 1, not the version 5 its snapshot names"},
      {"tamper-manifest", false, "that the signed release information does not name"},
      {"tamper-file", false, "checksum mismatch for game.bin"},
      {"endless-timestamp", false, "is larger than the 16384 bytes it may take"},
      {"trickle-timestamp", false, "timestamp.json did not arrive within 3 s"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    test::TempDir here;
    ForeignRepository repo(here.path() / "repository");
    SignedEngine player(here.path() / "launcher", repo.url(), "", repo.root());
    ASSERT_TRUE(player.update());
    if (a.after_update) {
      repo.step("publish");
      ASSERT_TRUE(player.update());
    }
    const auto before = installed(player.game);
    const std::string version = player.version();
    player.reopen();
    repo.step(a.name);
    auto r = player.update();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(a.refusal));
    EXPECT_EQ(installed(player.game), before);
    EXPECT_EQ(player.version(), version);
  }
}

// A root rotated twice, each time signed by the old and the new keys, is followed; after a leaked
// timestamp key signed a far-future version, a new timestamp key lets the timestamp start over.
TEST_F(ForeignRepositoryTest, RotationsAndRecoveryAreFollowed) {
  ASSERT_TRUE(engine.update());
  repository.step("rotate-root");
  ASSERT_TRUE(engine.update());
  repository.step("rotate-root");
  ASSERT_TRUE(engine.update());
  EXPECT_EQ(engine.keptRootVersion(), 3);

  repository.step("jump-timestamp");
  ASSERT_TRUE(engine.update());
  repository.step("rotate-timestamp-key");
  auto recovered = engine.update();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(engine.version(), "2.0.0");
  EXPECT_EQ(engine.keptRootVersion(), 4);
}

}  // namespace
}  // namespace orvo
