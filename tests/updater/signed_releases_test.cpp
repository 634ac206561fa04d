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
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/sha256.h"
#include "base/platform/files.h"
#include "base/tuf/metadata.h"
#include "client/net/http_client.h"
#include "client/shell/fake_shell.h"
#include "client/update/updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/player_engine.h"
#include "tests/support/process.h"
#include "tests/support/scale_out.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::installed;
using test::succeeded;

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

class ForeignRepositoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  ForeignRepository repository{dir.path() / "repository"};
  test::PlayerEngine engine{dir.path() / "launcher", repository.url(), "", repository.root()};
};

// Made with @tufjs/models, not by us: our launcher installs its release and the next one.
TEST_F(ForeignRepositoryTest, ItsReleasesInstallAndUpdate) {
  ASSERT_TRUE(succeeded(engine.update())) << "first install";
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
    // Set when the release itself is the signed one and only this file was tampered with: the
    // other files, checked against the signed manifest, may have been installed before it failed.
    const char* tampered_file = nullptr;
  };
  const Attack attacks[] = {
      {"replay-timestamp", true,
       "(timestamp) version 1, older than version 2 which this launcher already trusts"},
      {"rollback-snapshot", true, "(snapshot) version 1, older than version 2"},
      {"rollback-targets", true, "(targets.json) version 1, older than version 2"},
      {"rollback-root", false, "it names version 1 instead of 2"},
      {"expire-timestamp", false, "(timestamp) expired on "},
      {"expire-snapshot", false, "(snapshot) expired on "},
      {"expire-targets", false, "(targets) expired on "},
      {"expire-root", false, "(root) expired on "},
      {"below-threshold", false, "signed by 1 of the 2 keys root needs"},
      {"rotate-root-new-keys-only", false, "signed by 0 of the 2 keys root needs"},
      {"unknown-key", false,
       "(timestamp) is not signed by enough trusted keys: signed by 0 of the 1"},
      {"mix-and-match", false, "(targets) is version 1, not the version 5 its snapshot names"},
      {"tamper-manifest", false, "that the signed release information does not name"},
      {"tamper-file", false, "checksum mismatch for game.bin", "game.bin"},
      {"endless-timestamp", false, "is larger than the 16384 bytes it may take"},
      {"trickle-timestamp", false, "timestamp.json did not arrive within 3 s"},
      {"nested-root", false, "JSON nested deeper than 16 levels"},
      {"nested-timestamp", false, "JSON nested deeper than 16 levels"},
      {"nested-snapshot", false, "JSON nested deeper than 16 levels"},
      {"nested-targets", false, "JSON nested deeper than 16 levels"},
      {"nested-manifest", false, "JSON nested deeper than 16 levels"},
      {"huge-snapshot", false,
       "is named as 600000000 bytes, more than the 4194304 a launcher takes"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    test::TempDir here;
    ForeignRepository repo(here.path() / "repository");
    test::PlayerEngine player(here.path() / "launcher", repo.url(), "", repo.root());
    auto first = player.update();
    ASSERT_TRUE(first) << first.error().text();
    if (a.after_update) {
      repo.step("publish");
      auto newer = player.update();
      ASSERT_TRUE(newer) << newer.error().text();
    }
    const auto before = installed(player.game);
    const std::string version = player.version();
    if (std::string_view(a.name) == "trickle-timestamp") player.metadata_deadline = std::chrono::seconds(3);
    player.reopen();
    repo.step(a.name);
    auto r = player.update();
    ASSERT_FALSE(r) << "accepted";
    EXPECT_THAT(r.error().text(), HasSubstr(a.refusal));
    if (a.tampered_file) {
      EXPECT_EQ(test::readText(player.game / a.tampered_file), before.at(a.tampered_file));
    } else {
      EXPECT_EQ(installed(player.game), before);
    }
    EXPECT_EQ(player.version(), version);
  }
}

// A root rotated twice, each time signed by the old and the new keys, is followed; after a leaked
// timestamp key signed a far-future version, a new timestamp key lets the timestamp start over.
TEST_F(ForeignRepositoryTest, RotationsAndRecoveryAreFollowed) {
  ASSERT_TRUE(succeeded(engine.update()));
  repository.step("rotate-root");
  ASSERT_TRUE(succeeded(engine.update()));
  repository.step("rotate-root");
  ASSERT_TRUE(succeeded(engine.update()));
  EXPECT_EQ(engine.keptRootVersion(), 3);

  repository.step("jump-timestamp");
  ASSERT_TRUE(succeeded(engine.update()));
  repository.step("rotate-timestamp-key");
  auto recovered = engine.update();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(engine.version(), "2.0.0");
  EXPECT_EQ(engine.keptRootVersion(), 4);
}


// Our service with signed metadata: a release of 1.0 made before "tuf init" (and so signed into
// its first targets), 2 root keys of which both must sign a new root.
class ServiceRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release = dir.path() / "release";
    test::writeText(release / "game.bin", bytes(0));
    test::writeText(release / "readme.txt", "version 1\n");
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(release)});
    test::serviceTool({"tuf", "init", "--data", pathText(data), "--keys-out", pathText(keys), "--keys", "2",
                       "--threshold", "2"});
    key = test::addServiceKey(data, "player");
    service = std::make_unique<test::ServiceProcess>(data);
    engine = std::make_unique<test::PlayerEngine>(dir.path() / "launcher", service->url(), key, root(1));
  }
  // 3 MiB whose middle `change` bytes differ from release to release.
  static std::string bytes(int change) {
    std::string b(3 << 20, 'x');
    for (int i = 0; i < (3 << 20); i += 4096) b[i] = static_cast<char>('a' + (i / 4096) % 26);
    for (int i = 0; i < change; ++i) b[(3 << 19) + i] = '#';
    return b;
  }
  std::string root(int version) { return test::readText(data / "tuf" / "metadata" / (std::to_string(version) + ".root.json")); }
  void publish(const std::string& version) {
    test::serviceTool({"publish", "--data", pathText(data), "--targets-key", pathText(keys / "targets.key"), "tolvenar",
                       version, pathText(release)});
  }

  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path keys = dir.path() / "offline-keys";
  fs::path release;
  std::string key;
  std::unique_ptr<test::ServiceProcess> service;
  std::unique_ptr<test::PlayerEngine> engine;
};

// Releases published before and after "tuf init" install; a publish without the publisher's key
// is refused; a chunk index that is not the signed one stops the update.
TEST_F(ServiceRepositoryTest, SignedReleasesInstallAndTheirChunkIndexesAreChecked) {
  ASSERT_TRUE(succeeded(engine->update()));
  EXPECT_EQ(engine->version(), "1.0");
  EXPECT_FALSE(fs::exists(keys / "snapshot.key")) << "the online keys stay with the service";
  EXPECT_TRUE(fs::exists(data / "tuf" / "online" / "timestamp.key"));

  test::writeText(release / "game.bin", bytes(5000));
  auto unsigned_publish = test::runProcess(
      {.args = {ORVO_SERVICE_EXE, "publish", "--data", pathText(data), "tolvenar", "1.5", pathText(release)}});
  EXPECT_EQ(unsigned_publish.exit_code, 1);
  EXPECT_THAT(unsigned_publish.err, HasSubstr("publish needs --targets-key FILE"));

  publish("2.0");
  auto updated = engine->update();
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(engine->version(), "2.0");
  EXPECT_EQ(test::readText(engine->game / "game.bin"), bytes(5000));

  test::writeText(release / "game.bin", bytes(9000));
  publish("3.0");
  const std::string digest = sha256Hex(bytes(9000));
  const fs::path index = data / "blobs" / digest.substr(0, 2) / (digest + ".chunks");
  std::string tampered = test::readText(index);
  tampered[tampered.size() - 1] ^= 1;
  test::writeText(index, tampered);
  const auto before = installed(engine->game);
  auto refused = engine->update();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("differs from the one the signed release information names"));
  EXPECT_EQ(installed(engine->game), before);
}

// The signed targets do not keep what the clean-up removed: the next publish leaves out the
// releases and chunk indexes that are gone, and launchers update as before.
TEST_F(ServiceRepositoryTest, TheNextPublishAfterACleanUpSignsOnlyWhatIsStillThere) {
  ASSERT_TRUE(succeeded(engine->update()));
  test::writeText(release / "game.bin", bytes(5000));
  publish("2.0");
  test::writeText(release / "game.bin", bytes(9000));
  publish("3.0");
  test::serviceTool({"gc", "--data", pathText(data), "--keep", "1", "--grace", "0"});
  test::writeText(release / "readme.txt", "version 4\n");
  publish("4.0");
  auto snapshot = tuf::Timestamp::fromEnvelope(*tuf::readEnvelope(
      test::readText(data / "tuf" / "metadata" / "timestamp.json"), "timestamp"));
  auto snapshot_env = tuf::readEnvelope(
      test::readText(data / "tuf" / "metadata" / (std::to_string(snapshot->snapshot.version) + ".snapshot.json")), "snapshot");
  const auto targets_version = tuf::Snapshot::fromEnvelope(*snapshot_env)->meta.at("targets.json").version;
  auto targets = tuf::Targets::fromEnvelope(*tuf::readEnvelope(
      test::readText(data / "tuf" / "metadata" / (std::to_string(targets_version) + ".targets.json")), "targets"));
  ASSERT_TRUE(targets);
  std::vector<std::string> names;
  for (const auto& [name, file] : targets->targets) names.push_back(name);
  EXPECT_THAT(names, ::testing::Contains("tolvenar/3.0/version.json"));
  EXPECT_THAT(names, ::testing::Contains("tolvenar/4.0/version.json"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("tolvenar/1.0/version.json")));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("tolvenar/2.0/version.json")));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("chunks/" + sha256Hex(bytes(0)) + ".chunks")));
  EXPECT_THAT(names, ::testing::Contains("chunks/" + sha256Hex(bytes(9000)) + ".chunks"));
  auto updated = engine->update();
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(engine->version(), "4.0");
}

// The content hosts the publisher signs into a release take the place of those the service names:
// a service (or whoever stands in its place) cannot send launchers to hosts of its choosing.
// Naming hosts to sign needs signed metadata.
TEST_F(ServiceRepositoryTest, SignedContentHostsTakeThePlaceOfTheServicesOwn) {
  // Two mirrors of the release files, each its own service serving content by hash.
  const auto mirror = [&](const std::string& name) {
    const fs::path folder = dir.path() / name;
    return std::make_unique<test::ServiceProcess>(folder);
  };
  auto vouched = mirror("vouched-mirror");
  auto unvouched = mirror("unvouched-mirror");
  service.reset();
  service = std::make_unique<test::ServiceProcess>(data, std::vector<std::string>{"--content-host", unvouched->url()});
  engine.reset();
  engine = std::make_unique<test::PlayerEngine>(dir.path() / "launcher", service->url(), key, root(1));
  test::writeText(release / "game.bin", bytes(5000));
  test::serviceTool({"publish", "--data", pathText(data), "--targets-key", pathText(keys / "targets.key"),
                     "--content-host", vouched->url(), "tolvenar", "2.0", pathText(release)});
  for (const char* name : {"vouched-mirror", "unvouched-mirror"}) {
    fs::copy(data / "blobs", dir.path() / name / "blobs", fs::copy_options::recursive);
  }
  const auto content_requests = [&](const std::string& name) {
    std::istringstream lines(test::serviceLog(dir.path() / name));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("\"/orvo/content/") != std::string::npos;
    return n;
  };
  auto updated = engine->update();
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(test::readText(engine->game / "game.bin"), bytes(5000));
  EXPECT_GT(content_requests("vouched-mirror"), 0);
  EXPECT_EQ(content_requests("unvouched-mirror"), 0);

  test::TempDir unsigned_dir;
  test::writeText(unsigned_dir.path() / "release" / "a.txt", "a\n");
  auto refused = test::runProcess({.args = {ORVO_SERVICE_EXE, "publish", "--data", pathText(unsigned_dir.path() / "data"),
                                            "--content-host", vouched->url(), "tolvenar", "1.0",
                                            pathText(unsigned_dir.path() / "release")}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("content hosts are signed into releases only with signed metadata"));
}

// A replayed timestamp, and one whose validity ran out, are refused; the service re-signs its
// timestamp by itself, and what it signs is taken.
TEST_F(ServiceRepositoryTest, StaleTimestampsAreRefusedAndTheServiceKeepsItsOwnFresh) {
  ASSERT_TRUE(succeeded(engine->update()));
  const std::string first = test::readText(data / "tuf" / "metadata" / "timestamp.json");
  test::writeText(release / "readme.txt", "version 2\n");
  publish("2.0");
  ASSERT_TRUE(succeeded(engine->update()));
  const std::string second = test::readText(data / "tuf" / "metadata" / "timestamp.json");
  test::writeText(data / "tuf" / "metadata" / "timestamp.json", first);
  auto replayed = engine->update();
  ASSERT_FALSE(replayed);
  EXPECT_THAT(replayed.error().text(), HasSubstr("older than version 2 which this launcher already trusts"));

  // Signed with the service's own key, but expired an hour ago.
  auto envelope = tuf::readEnvelope(second, "timestamp");
  ASSERT_TRUE(envelope);
  auto stale = tuf::Timestamp::fromEnvelope(*envelope);
  ASSERT_TRUE(stale);
  stale->version = 10;
  stale->expires = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()) - std::chrono::hours(1);
  auto online = tuf::SigningKey::load(data / "tuf" / "online" / "timestamp.key");
  ASSERT_TRUE(online);
  test::writeText(data / "tuf" / "metadata" / "timestamp.json", *tuf::writeEnvelope(stale->toSigned(), {&*online}));
  auto expired = engine->update();
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().text(), HasSubstr("(timestamp) expired on "));
  EXPECT_THAT(expired.error().text(), HasSubstr("or this computer's clock is wrong"));

  // A service that re-signs every second, each timestamp valid for three.
  service.reset();
  service = std::make_unique<test::ServiceProcess>(
      data, std::vector<std::string>{"--timestamp-every", "1", "--timestamp-expiry", "3"});
  const auto version = [&] {
    return tuf::readEnvelope(test::readText(data / "tuf" / "metadata" / "timestamp.json"), "timestamp")->version;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (version() < 13 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(version(), 13);
  test::PlayerEngine fresh(dir.path() / "another-launcher", service->url(), key, root(1));
  auto installed_fresh = fresh.update();
  ASSERT_TRUE(installed_fresh) << installed_fresh.error().text();
  EXPECT_EQ(fresh.version(), "2.0");
}

// Root 1 -> 2 -> 3 through the admin tool, each signed by both old and both new keys, with new
// timestamp keys on the way; a root signed by the new keys alone is refused by the tool and, made
// by hand, by the launcher.
TEST_F(ServiceRepositoryTest, RootRotationsThroughTheToolAreFollowed) {
  ASSERT_TRUE(succeeded(engine->update()));
  test::serviceTool({"tuf", "rotate-root", "--data", pathText(data), "--old-key", pathText(keys / "root-1.key"),
                     "--old-key", pathText(keys / "root-2.key"), "--keys", "2", "--keys-out", pathText(keys),
                     "--rotate-online", "timestamp"});
  ASSERT_TRUE(succeeded(engine->update()));
  EXPECT_EQ(engine->keptRootVersion(), 2);
  test::serviceTool({"tuf", "rotate-root", "--data", pathText(data), "--old-key", pathText(keys / "root-v2-1.key"),
                     "--old-key", pathText(keys / "root-v2-2.key"), "--keys", "2", "--keys-out", pathText(keys)});
  ASSERT_TRUE(succeeded(engine->update()));
  EXPECT_EQ(engine->keptRootVersion(), 3);

  auto one_key = test::runProcess({.args = {ORVO_SERVICE_EXE, "tuf", "rotate-root", "--data", pathText(data),
                                            "--old-key", pathText(keys / "root-v3-1.key"), "--keys", "2",
                                            "--keys-out", pathText(keys / "more")}});
  EXPECT_EQ(one_key.exit_code, 1);
  EXPECT_THAT(one_key.err, HasSubstr("the current root's keys given are not enough: signed by 1 of the 2"));

  auto current = tuf::Root::fromEnvelope(*tuf::readEnvelope(root(3), "root"));
  ASSERT_TRUE(current);
  auto a = tuf::SigningKey::generate();
  auto b = tuf::SigningKey::generate();
  current->version = 4;
  current->roles["root"].keyids = {a->id(), b->id()};
  current->keys.emplace(a->id(), a->publicKey());
  current->keys.emplace(b->id(), b->publicKey());
  test::writeText(data / "tuf" / "metadata" / "4.root.json", *tuf::writeEnvelope(current->toSigned(), {&*a, &*b}));
  auto refused = engine->update();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("a new root of trust was refused"));
  EXPECT_EQ(engine->keptRootVersion(), 3);
}

// A new publisher's key: the root names it, the releases are signed again with it at once, the
// launcher follows, and the old key signs nothing from then on.
TEST_F(ServiceRepositoryTest, ATargetsKeyRotationIsFollowedAndTheOldKeySignsNoMore) {
  ASSERT_TRUE(succeeded(engine->update()));
  const auto rotated = test::runProcess(
      {.args = {ORVO_SERVICE_EXE, "tuf", "rotate-targets", "--data", pathText(data), "--old-key",
                pathText(keys / "root-1.key"), "--old-key", pathText(keys / "root-2.key"),
                "--keys-out", pathText(keys)}});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_THAT(rotated.out, HasSubstr("root version 2 names a new targets key: " +
                                     pathText(keys / "targets-v2.key")));
  ASSERT_TRUE(succeeded(engine->update())) << "the releases signed again with the new key";
  EXPECT_EQ(engine->keptRootVersion(), 2);

  test::writeText(release / "readme.txt", "version 2\n");
  auto old_key = test::runProcess(
      {.args = {ORVO_SERVICE_EXE, "publish", "--data", pathText(data), "--targets-key",
                pathText(keys / "targets.key"), "tolvenar", "2.0", pathText(release)}});
  EXPECT_EQ(old_key.exit_code, 1);
  EXPECT_THAT(old_key.err, HasSubstr("not the one the root metadata trusts"));
  test::serviceTool({"publish", "--data", pathText(data), "--targets-key",
                     pathText(keys / "targets-v2.key"), "tolvenar", "2.0", pathText(release)});
  ASSERT_TRUE(succeeded(engine->update()));
  EXPECT_EQ(engine->version(), "2.0");
  EXPECT_EQ(test::readText(engine->game / "readme.txt"), "version 2\n");
}

// An older backup of the data folder restored: a launcher that took later metadata refuses the
// service as rolled back, until "tuf recover" signs past what it holds; with the publisher's key,
// the targets too, since a release came out after the backup.
TEST_F(ServiceRepositoryTest, AfterAnOlderBackupIsRestoredRecoverLetsLaunchersIn) {
  ASSERT_TRUE(succeeded(engine->update()));
  const fs::path backup = dir.path() / "backup";
  fs::copy(data, backup, fs::copy_options::recursive);
  test::writeText(release / "readme.txt", "version 2\n");
  publish("2.0");
  ASSERT_TRUE(succeeded(engine->update()));
  ASSERT_EQ(engine->version(), "2.0");

  service.reset();
  fs::remove_all(data);
  fs::copy(backup, data, fs::copy_options::recursive);
  service = std::make_unique<test::ServiceProcess>(data);
  engine.reset();
  engine =
      std::make_unique<test::PlayerEngine>(dir.path() / "launcher", service->url(), key, root(1));
  auto refused = engine->update();
  ASSERT_FALSE(refused) << "the restored metadata is older than what the launcher holds";
  EXPECT_THAT(refused.error().text(), HasSubstr("(timestamp) version 1, older than version 2"));

  const auto online_only =
      test::runProcess({.args = {ORVO_SERVICE_EXE, "tuf", "recover", "--data", pathText(data)}});
  ASSERT_EQ(online_only.exit_code, 0) << online_only.err;
  EXPECT_THAT(online_only.out, HasSubstr("needs the targets too: --targets-key FILE"));
  auto targets_behind = engine->update();
  ASSERT_FALSE(targets_behind) << "the targets the launcher holds are still newer";
  EXPECT_THAT(targets_behind.error().text(),
              HasSubstr("(targets.json) version 1, older than version 2"));
  const auto recovered =
      test::runProcess({.args = {ORVO_SERVICE_EXE, "tuf", "recover", "--data", pathText(data),
                                 "--targets-key", pathText(keys / "targets.key")}});
  ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_THAT(recovered.out, HasSubstr("signed the timestamp and snapshot, and the targets, anew"));
  ASSERT_TRUE(succeeded(engine->update()));
  EXPECT_EQ(engine->version(), "1.0") << "the backup's release, as the restored service offers it";
  EXPECT_EQ(test::readText(engine->game / "readme.txt"), "version 1\n");
}

// The launcher's own release is signed into the same metadata: a signed one is handed to the
// helper; one whose manifest the service changed afterwards is refused before anything is fetched.
TEST_F(ServiceRepositoryTest, TheLauncherUpdatesItselfOnlyToASignedRelease) {
  const fs::path launcher = dir.path() / "launcher-release";
  test::writeText(launcher / "update-helper", "helper 0.2\n");
  test::writeText(launcher / "orvo-updater-client", "launcher 0.2\n");
  test::serviceTool({"publish", "--data", pathText(data), "--targets-key", pathText(keys / "targets.key"),
                     "orvo-updater-client", "0.2.0", pathText(launcher)});
  auto offered = engine->updater->CheckForClientUpdate();
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_TRUE(*offered);
  auto handed = engine->updater->PerformClientUpdate();
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(engine->exit_status, 0);
  EXPECT_EQ(test::readText(engine->helper_started.parent_path() / "orvo-updater-client"), "launcher 0.2\n");

  service.reset();
  const fs::path manifest = data / "targets" / "orvo-updater-client" / "versions" / "0.2.0" / "manifest.json";
  std::string text = test::readText(manifest);
  text.replace(text.find("\"permissions\":\"644\""), 19, "\"permissions\":\"755\"");
  test::writeText(manifest, text);
  service = std::make_unique<test::ServiceProcess>(data);
  test::PlayerEngine later(dir.path() / "later-launcher", service->url(), key, root(1));
  auto refused = later.updater->CheckForClientUpdate();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("that the signed release information does not name"));
  EXPECT_TRUE(later.helper_started.empty());
}

// A launcher built without a root takes a signed service's releases as before, checked against
// the service's hashes, and says once that it does not verify them.
TEST_F(ServiceRepositoryTest, ALauncherWithoutARootUpdatesAsBeforeAndSaysSoOnce) {
  test::LogCapture logs;
  test::PlayerEngine unrooted(dir.path() / "unrooted", service->url(), key, "");
  ASSERT_TRUE(unrooted.update());
  test::writeText(release / "readme.txt", "version 2\n");
  publish("2.0");
  ASSERT_TRUE(unrooted.update());
  EXPECT_EQ(unrooted.version(), "2.0");
  EXPECT_FALSE(fs::exists(unrooted.store->settingsFolder() / "tuf"));
  EXPECT_EQ(logs.withMessage("This build has no trusted root: releases are not verified against signed release "
                             "information, only against the service's hashes")
                .size(),
            1u);
}

// A launcher built with a root does not fall back to unsigned releases.
TEST(SignedReleases, AServiceWithoutSignedMetadataIsRefused) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  test::writeText(dir.path() / "release" / "a.txt", "a\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(dir.path() / "release")});
  const std::string key = test::addServiceKey(data, "player");
  test::ServiceProcess service(data);
  // Any root will do: the service has no metadata at all.
  test::TempDir other;
  test::writeText(other.path() / "r" / "a.txt", "a\n");
  test::serviceTool({"publish", "--data", pathText(other.path() / "d"), "x", "1", pathText(other.path() / "r")});
  test::serviceTool({"tuf", "init", "--data", pathText(other.path() / "d"), "--keys-out", pathText(other.path() / "k")});
  test::PlayerEngine engine(dir.path() / "launcher", service.url(), key,
                      test::readText(other.path() / "d" / "tuf" / "metadata" / "1.root.json"));
  auto r = engine.update();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("the service offers no signed release information, and this launcher "
                                          "installs only signed releases"));
  EXPECT_FALSE(fs::exists(engine.game / "a.txt"));
}

// The scale-out example: two instances on PostgreSQL behind HAProxy, over one shared folder. After
// a publish, a root rotation with a new timestamp key and the instances' own re-signing, both serve
// the same metadata, and a launcher updates through the proxy.
TEST(SignedReleases, TwoInstancesServeTheSameMetadataAndALauncherUpdatesThroughTheProxy) {
  test::TempDir dir;
  const fs::path deployment = dir.path() / "deployment";
  test::ScaleOut scale_out(deployment);
  ASSERT_TRUE(scale_out.up({"--timestamp-every", "1"}));
  const auto line = [&](const char* file) { return scale_out.line(file); };
  const fs::path blobs = deployment / "blobs";
  const fs::path keys = deployment / "offline-keys";
  const std::string database = line("database");
  test::PlayerEngine engine(dir.path() / "launcher", line("url"), line("key"),
                      test::readText(blobs / "tuf" / "metadata" / "1.root.json"));
  auto first = engine.update();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(engine.version(), "1.2.0");

  test::writeText(dir.path() / "release" / "tolvenar.exe", "#!/bin/sh\necho 2.0\n");
  test::serviceTool({"publish", "--data", pathText(blobs), "--database", database, "--targets-key",
                     pathText(keys / "targets.key"), "tolvenar", "2.0", pathText(dir.path() / "release")});
  test::serviceTool({"tuf", "rotate-root", "--data", pathText(blobs), "--old-key", pathText(keys / "root-1.key"),
                     "--rotate-online", "timestamp"});
  const std::int64_t rotated =
      tuf::readEnvelope(test::readText(blobs / "tuf" / "metadata" / "timestamp.json"), "timestamp")->version;

  std::vector<std::string> instances;
  std::istringstream listed(test::readText(deployment / "instances"));
  for (std::string url; std::getline(listed, url);) instances.push_back(url);
  ASSERT_EQ(instances.size(), 2u);
  net::HttpClient http;
  const auto metadata = [&](const std::string& instance, const std::string& name) {
    auto r = http.fetch({.url = instance + "/orvo/tuf/" + name}, 1 << 20);
    return r && r->first.status == 200 ? r->second : std::string("(none)");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string timestamp;
  for (;;) {
    timestamp = metadata(instances[0], "timestamp.json");
    auto e = tuf::readEnvelope(timestamp, "timestamp");
    if ((e && e->version > rotated + 1) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto resigned = tuf::readEnvelope(timestamp, "timestamp");
  ASSERT_TRUE(resigned);
  EXPECT_GT(resigned->version, rotated + 1) << "the instances re-sign the timestamp";
  auto snapshot = tuf::Timestamp::fromEnvelope(*resigned)->snapshot.version;
  for (const std::string& name : {std::string("2.root.json"), std::to_string(snapshot) + ".snapshot.json", std::string("2.targets.json")}) {
    EXPECT_EQ(metadata(instances[0], name), metadata(instances[1], name)) << name;
  }
  auto updated = engine.update();
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(engine.version(), "2.0");
  EXPECT_EQ(engine.keptRootVersion(), 2);

  // A release pushed from a build machine through the proxy, its targets signed there.
  test::writeText(dir.path() / "release" / "tolvenar.exe", "#!/bin/sh\necho 3.0\n");
  test::writeText(dir.path() / "push.key", line("key"));
  auto pushed = test::runProcess({.args = {ORVO_SERVICE_EXE, "push", "--to", line("url"), "--key-file",
                                           pathText(dir.path() / "push.key"), "--targets-key", pathText(keys / "targets.key"),
                                           "tolvenar", "3.0", pathText(dir.path() / "release")},
                                  .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  auto pushed_update = engine.update();
  ASSERT_TRUE(pushed_update) << pushed_update.error().text();
  EXPECT_EQ(engine.version(), "3.0");
  EXPECT_EQ(test::readText(engine.game / "tolvenar.exe"), "#!/bin/sh\necho 3.0\n");
}

// A push over TLS to a service with signed metadata: signed on the build machine, installed by a
// launcher that trusts the root; a push without the publisher's key is refused.
TEST(SignedReleases, APushOverTlsIsSignedOnTheBuildMachine) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "offline-keys";
  test::writeText(dir.path() / "1.0" / "game.bin", std::string(2 << 20, 'a'));
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(dir.path() / "1.0")});
  test::serviceTool({"tuf", "init", "--data", pathText(data), "--keys-out", pathText(keys)});
  const std::string player = test::addServiceKey(data, "player");
  test::writeText(dir.path() / "build.key",
                  test::serviceTool({"keys", "add", "--data", pathText(data), "build", "--scope", "publish"}));
  const auto certs = test::makeTestCertificates(dir.path() / "tls");
  test::ServiceProcess service(data, {"--tls-cert", pathText(certs.cert), "--tls-key", pathText(certs.key)});
  const std::string url = service.url();
  ASSERT_TRUE(url.starts_with("https://")) << url;
  std::string game = std::string(2 << 20, 'a');
  game[1 << 20] = 'b';
  test::writeText(dir.path() / "2.0" / "game.bin", game);
  const auto push = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {ORVO_SERVICE_EXE, "push", "--to", url, "--key-file", pathText(dir.path() / "build.key"),
                                     "--ca-file", pathText(certs.ca)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"tolvenar", "2.0", pathText(dir.path() / "2.0")});
    return test::runProcess({.args = args, .timeout = std::chrono::seconds(120)});
  };
  auto unsigned_push = push({});
  EXPECT_EQ(unsigned_push.exit_code, 1);
  EXPECT_THAT(unsigned_push.err, HasSubstr("needs --targets-key FILE"));
  EXPECT_THAT(unsigned_push.err, Not(HasSubstr("hashing"))) << "refused before the folder was read";
  // A content host signed on the build machine, down: launchers go on to the service.
  auto pushed = push({"--targets-key", pathText(keys / "targets.key"), "--content-host", "http://127.0.0.1:1"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_THAT(pushed.out, HasSubstr("uploaded 1 chunks")) << "the changed chunk, which the refused push never sent";
  int newest = 0;
  for (const auto& entry : fs::directory_iterator(data / "tuf" / "metadata")) {
    const std::string name = pathText(entry.path().filename());
    if (name.ends_with(".targets.json")) newest = std::max(newest, std::stoi(name));
  }
  EXPECT_THAT(test::readText(data / "tuf" / "metadata" / (std::to_string(newest) + ".targets.json")),
              HasSubstr(R"("content_hosts":["http://127.0.0.1:1"])"));

  test::PlayerEngine engine(dir.path() / "launcher", url, player, test::readText(data / "tuf" / "metadata" / "1.root.json"));
  engine.ca_file = pathText(certs.ca);
  engine.reopen();
  ASSERT_TRUE(succeeded(engine.update()));
  EXPECT_EQ(engine.version(), "2.0");
  EXPECT_EQ(test::readText(engine.game / "game.bin"), game);
}

}  // namespace
}  // namespace orvo
