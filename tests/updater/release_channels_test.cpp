// Channels and staged rollouts, from the publisher's admin tool through the service to the
// launcher's engine, with and without signed release metadata.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/path_text.h"
#include "base/sha256.h"
#include "base/tuf/keys.h"
#include "base/tuf/metadata.h"
#include "client/net/http_client.h"
#include "models/rollout.h"
#include "tests/support/health_reports.h"
#include "tests/support/player_engine.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::succeeded;

using Files = std::map<std::string, std::string>;

// 3 MiB of varied bytes with a stretch marked `mark`: a file the launcher rebuilds from chunks.
std::string large(char mark) {
  // The generator starts from the same seed on each call, so large('1') and large('2') differ in
  // the 5000 marked bytes and nowhere else. An update from one to the other can reuse the chunks
  // the change does not touch.
  std::string b(3 << 20, '\0');
  std::uint32_t x = 7;
  // The unsigned product wraps modulo 2^32, which the generator relies on. The top byte is taken
  // because the low bits of such a generator repeat after short cycles.
  for (auto& c : b) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (int i = 0; i < 5000; ++i) b[(1 << 20) + i] = mark;
  return b;
}

// What is installed, each file by its SHA-256 (what a failure prints stays short).
std::map<std::string, std::string> installed(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : test::installed(folder)) out[name] = sha256Hex(content);
  return out;
}

class ChannelsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (signedMetadata()) {
      test::serviceTool({"tuf", "init", "--data", pathText(data), "--keys-out", pathText(keys)});
    }
  }
  bool signedMetadata() const { return GetParam(); }
  // The admin tool, with the publisher's key for the commands that sign where releases are signed.
  std::string tool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--data", pathText(data)});
    if (signedMetadata() && (args[0] == "publish" || args[0] == "release")) {
      args.insert(args.begin() + 1, {"--targets-key", pathText(keys / "targets.key")});
    }
    return test::serviceTool(args);
  }
  void publish(const std::string& version, const Files& files, std::vector<std::string> options = {}) {
    const fs::path folder = dir.path() / ("release-" + version);
    for (const auto& [name, content] : files) test::writeText(folder / name, content);
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"tolvenar", version, pathText(folder)});
    tool(args);
  }
  void start(std::vector<std::string> options = {}) {
    service = std::make_unique<test::ServiceProcess>(data, std::move(options));
  }
  std::string root() const {
    return signedMetadata() ? test::readText(data / "tuf" / "metadata" / "1.root.json") : std::string();
  }
  std::unique_ptr<test::PlayerEngine> player(const std::string& name, const std::string& key,
                                             const std::string& channel = "") {
    auto p = std::make_unique<test::PlayerEngine>(dir.path() / name, service->url(), key, root());
    if (!channel.empty()) {
      config::DownloadSettings settings = p->store->GetDownloadSettings();
      settings.channel = channel;
      EXPECT_TRUE(p->store->SaveDownloadSettings(settings));
    }
    return p;
  }
  // What a route answers the key, with the query given.
  std::string get(const std::string& route, const std::string& key,
                  std::vector<std::pair<std::string, std::string>> query) {
    query.emplace_back("target", "tolvenar");
    net::HttpClient http;
    net::HttpRequest r{.url = service->url() + route + "?" + net::encodeQuery(std::move(query))};
    r.headers.emplace_back("X-API-Key", key);
    auto answer = http.fetch(r, 1 << 20);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    if (!answer) return {};
    EXPECT_EQ(answer->first.status, 200) << answer->second;
    return answer->second;
  }
  std::string offered(const std::string& key, std::vector<std::pair<std::string, std::string>> query) {
    auto manifest = nlohmann::json::parse(get("/orvo/updates/latest_version", key, std::move(query)), nullptr, false);
    return manifest.is_object() ? manifest.value("version", "") : "";
  }
  std::string installId(const test::PlayerEngine& p) const { return p.store->InstallId(); }

  test::TempDir dir;
  // data and keys are built from dir, so dir has to be declared first. Members are destroyed in
  // reverse order, so the service goes before the folder it works in.
  fs::path data = dir.path() / "data";
  fs::path keys = dir.path() / "offline-keys";
  std::unique_ptr<test::ServiceProcess> service;
};

const Files kOne = {{"game.bin", large('1')}, {"readme.txt", "version 1\n"}, {"old.txt", "only in 1\n"}};
const Files kTwo = {{"game.bin", large('2')}, {"readme.txt", "version 2\n"}, {"new.txt", "only in 2\n"}};

// Installs whose bucket falls below 10% are offered the new release, the same ones on every check;
// paused, it reaches nobody who lacks it; widened to 100%, everyone. A launcher is offered what its
// own install id is.
TEST_P(ChannelsTest, ARolloutReachesItsShareOfInstallsStickilyAndAPauseHoldsIt) {
  publish("1.0", kOne);
  publish("2.0", kTwo, {"--percent", "10"});
  const std::string key = test::addServiceKey(data, "player");
  start();

  const auto offers = [&](bool say_installed, const std::set<int>& have) {
    std::set<int> got;
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::pair<std::string, std::string>> q = {{"install_id", "install-" + std::to_string(i)}};
      if (say_installed && have.contains(i)) q.emplace_back("client_version", "2.0");
      if (offered(key, q) == "2.0") got.insert(i);
    }
    return got;
  };
  const std::set<int> first = offers(false, {});
  EXPECT_GE(first.size(), 70u);
  EXPECT_LE(first.size(), 130u);
  EXPECT_EQ(offers(false, {}), first) << "the same installs on every check";
  EXPECT_EQ(offered(key, {}), "1.0") << "a launcher that sends no install id is outside the rollout";

  auto p = player("launcher", key);
  ASSERT_TRUE(succeeded(p->update()));
  EXPECT_EQ(p->version(), offered(key, {{"install_id", installId(*p)}}));

  // A launcher inside the rollout that has not got it yet, choosing its side itself.
  std::unique_ptr<test::PlayerEngine> inside;
  for (int i = 0; !inside && i < 200; ++i) {
    auto candidate = player("inside-" + std::to_string(i), key);
    if (models::rolloutBucket("tolvenar", "2.0", installId(*candidate)) < 1000)
      inside = std::move(candidate);
  }
  ASSERT_TRUE(inside);

  tool({"release", "pause", "tolvenar", "--channel", "live"});
  EXPECT_EQ(offers(true, first), first) << "installs that have it keep it";
  EXPECT_TRUE(offers(false, {}).empty()) << "nobody new gets it";
  ASSERT_TRUE(succeeded(inside->update()));
  EXPECT_EQ(inside->version(), "1.0") << "a paused rollout reaches no launcher that lacks it";
  EXPECT_THAT(tool({"releases", "list", "tolvenar"}), HasSubstr("live 10% (paused)"));

  tool({"release", "resume", "tolvenar", "--channel", "live"});
  EXPECT_EQ(offers(false, {}), first);
  ASSERT_TRUE(succeeded(inside->update()));
  EXPECT_EQ(inside->version(), "2.0");
  tool({"release", "promote", "tolvenar", "2.0", "--channel", "live", "--percent", "100"});
  EXPECT_EQ(offers(false, {}).size(), 1000u);
  EXPECT_EQ(offered(key, {}), "2.0");
  ASSERT_TRUE(succeeded(p->update()));
  EXPECT_EQ(p->version(), "2.0");
}

// A launcher that installed the release taken back installs the older one again, exactly its
// files; with signed metadata the revert needs the publisher's key.
TEST_P(ChannelsTest, ARevertTakesALauncherBackToTheOlderReleasesExactFiles) {
  publish("1.0", kOne);
  const std::string key = test::addServiceKey(data, "player");
  start();
  auto p = player("launcher", key);
  ASSERT_TRUE(succeeded(p->update()));
  // Taken before 2.0 is published, to compare names and hashes after the revert: a new.txt left
  // behind or an old.txt not restored makes the maps differ.
  const auto files_of_one = installed(p->game);
  publish("2.0", kTwo);
  ASSERT_TRUE(succeeded(p->update()));
  ASSERT_EQ(p->version(), "2.0");
  EXPECT_EQ(test::readText(p->game / "new.txt"), "only in 2\n");

  if (signedMetadata()) {
    // Run directly because tool() would add the key; this also gives the exit code and the error
    // output to check.
    auto unsigned_revert = test::runProcess({.args = {ORVO_SERVICE_EXE, "release", "revert", "--data", pathText(data),
                                                      "tolvenar", "--channel", "live", "--to", "1.0"}});
    EXPECT_EQ(unsigned_revert.exit_code, 1);
    EXPECT_THAT(unsigned_revert.err, HasSubstr("needs --targets-key FILE"));
  }
  tool({"release", "revert", "tolvenar", "--channel", "live", "--to", "1.0"});
  p->reopen();
  ASSERT_TRUE(succeeded(p->update()));
  EXPECT_EQ(p->version(), "1.0");
  EXPECT_EQ(installed(p->game), files_of_one);
}

// A private channel is listed and served only to keys that name it; a launcher set to it with
// such a key installs its release, one with another key stays on live.
TEST_P(ChannelsTest, APrivateBetaIsSeenOnlyByKeysThatNameIt) {
  publish("1.0", kOne);
  publish("2.0-beta", kTwo, {"--channel", "beta", "--private"});
  const std::string player_key = test::serviceTool({"keys", "add", "--data", pathText(data), "player", "--scope", "updates"});
  const std::string tester_key =
      test::serviceTool({"keys", "add", "--data", pathText(data), "tester", "--scope", "updates,channel:beta"});
  const std::string player_k = player_key.substr(0, player_key.find('\n'));
  const std::string tester_k = tester_key.substr(0, tester_key.find('\n'));
  EXPECT_THAT(test::serviceTool({"keys", "list", "--data", pathText(data)}), HasSubstr("updates,channel:beta"));
  start();

  const auto names = [&](const std::string& key) {
    std::vector<std::string> out;
    const auto doc = nlohmann::json::parse(get("/orvo/updates/channels", key, {}));
    for (const auto& c : doc["channels"]) out.push_back(c["name"]);
    return out;
  };
  EXPECT_THAT(names(player_k), ::testing::ElementsAre("live"));
  EXPECT_THAT(names(tester_k), ::testing::ElementsAre("live", "beta"));
  EXPECT_EQ(offered(player_k, {{"channel", "beta"}}), "1.0");
  EXPECT_EQ(offered(tester_k, {{"channel", "beta"}}), "2.0-beta");
  EXPECT_EQ(offered(tester_k, {}), "1.0");
  EXPECT_THAT(tool({"releases", "list", "tolvenar"}), HasSubstr("beta (private)"));

  auto tester = player("tester", tester_k, "beta");
  auto listed = tester->updater->GetChannels(kGameTarget);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(succeeded(tester->update()));
  EXPECT_EQ(tester->version(), "2.0-beta");
  EXPECT_EQ(test::readText(tester->game / "new.txt"), "only in 2\n");

  auto other = player("player", player_k);
  ASSERT_TRUE(succeeded(other->update()));
  EXPECT_EQ(other->version(), "1.0");

  // The routes open to anyone (content by hash, the signed metadata's files) serve nothing of the
  // beta that live does not have: not its manifest, its files' content or their compressed forms.
  const auto status = [&](const std::string& path) {
    net::HttpClient http;
    auto answer = http.fetch({.url = service->url() + path}, 64 << 20);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    return answer ? answer->first.status : 0L;
  };
  const auto objects = [&](const Files& files) {
    std::set<std::string> out;
    for (const auto& [name, content] : files) {
      const std::string digest = sha256Hex(content);
      out.insert(digest);
      const fs::path packed = data / "blobs" / digest.substr(0, 2) / (digest + ".packed");
      if (!fs::exists(packed)) continue;
      const auto form = nlohmann::json::parse(test::readText(packed), nullptr, false);
      if (form.is_object() && form.contains("object"))
        out.insert(form["object"].get<std::string>());
    }
    return out;
  };
  const auto live = objects(kOne);
  int withheld = 0;
  for (const auto& object : objects(kTwo)) {
    SCOPED_TRACE(object);
    if (live.contains(object)) continue;
    EXPECT_EQ(status("/orvo/content/" + object), 404);
    ++withheld;
  }
  EXPECT_GE(withheld, 3);  // new.txt, readme.txt, game.bin and its compressed form
  for (const auto& object : live) EXPECT_EQ(status("/orvo/content/" + object), 200);
  if (signedMetadata()) {
    for (const auto& [version, code] : {std::pair{"2.0-beta", 404L}, {"1.0", 200L}}) {
      SCOPED_TRACE(version);
      const fs::path stored = data / "tuf" / "targets" / "tolvenar" / version;
      ASSERT_TRUE(fs::is_directory(stored));
      for (const auto& entry : fs::directory_iterator(stored)) {
        EXPECT_EQ(status("/orvo/tuf/targets/tolvenar/" + std::string(version) + "/" +
                         pathText(entry.path().filename())),
                  code);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Releases, ChannelsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Signed" : "Unsigned"; });

// With signed metadata: the share is the publisher's to sign, the pause the service's online key's.
class SignedRolloutTest : public ChannelsTest {
 protected:
  // Signs, with the service's online keys (as one who stole them would), a snapshot whose rollout
  // state for live is `state`, and a timestamp that names it.
  void forgeRolloutState(const nlohmann::json& state) {
    const fs::path metadata = data / "tuf" / "metadata";
    std::int64_t newest = 0;
    for (const auto& e : fs::directory_iterator(metadata)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".snapshot.json"))
        newest = std::max<std::int64_t>(newest, std::stoll(name));
    }
    auto envelope = tuf::readEnvelope(
        test::readText(metadata / (std::to_string(newest) + ".snapshot.json")), "snapshot");
    ASSERT_TRUE(envelope);
    auto snapshot = tuf::Snapshot::fromEnvelope(*envelope);
    ASSERT_TRUE(snapshot);
    snapshot->version = newest + 1;
    snapshot->rollouts = {{"tolvenar/live", state}};
    auto key = tuf::SigningKey::load(data / "tuf" / "online" / "snapshot.key");
    ASSERT_TRUE(key);
    auto text = tuf::writeEnvelope(snapshot->toSigned(), {&*key});
    ASSERT_TRUE(text);
    test::writeText(metadata / (std::to_string(newest + 1) + ".snapshot.json"), *text);
    auto stamp_envelope =
        tuf::readEnvelope(test::readText(metadata / "timestamp.json"), "timestamp");
    ASSERT_TRUE(stamp_envelope);
    auto stamp = tuf::Timestamp::fromEnvelope(*stamp_envelope);
    ASSERT_TRUE(stamp);
    stamp->version += 1;
    stamp->snapshot = {newest + 1, static_cast<std::int64_t>(text->size()), sha256Hex(*text)};
    auto stamp_key = tuf::SigningKey::load(data / "tuf" / "online" / "timestamp.key");
    ASSERT_TRUE(stamp_key);
    auto stamp_text = tuf::writeEnvelope(stamp->toSigned(), {&*stamp_key});
    ASSERT_TRUE(stamp_text);
    test::writeText(metadata / "timestamp.json", *stamp_text);
  }
  // What a check offers launchers at these buckets of 2.0 (hundredths of a percent).
  std::vector<std::string> offeredAt(const std::vector<unsigned>& buckets, const std::string& key) {
    std::vector<std::string> out;
    for (unsigned bucket : buckets) {
      auto& p = players[bucket];
      if (!p) {
        for (int i = 0; !p && i < 2000; ++i) {
          auto candidate = player("at-" + std::to_string(bucket) + "-" + std::to_string(i), key);
          const unsigned b = models::rolloutBucket("tolvenar", "2.0", installId(*candidate));
          if (b >= bucket && b < bucket + 500) p = std::move(candidate);
        }
      }
      EXPECT_TRUE(p) << bucket;
      if (!p || !p->updater->CheckUpdatesFor(kGameTarget)) {
        out.emplace_back("?");
        continue;
      }
      out.push_back(p->updater->GetRemoteVersion(kGameTarget).version);
    }
    return out;
  }
  std::map<unsigned, std::unique_ptr<test::PlayerEngine>> players;
};

// A pause and a narrower share need only the online keys and reach launchers through the signed
// snapshot; one who holds those keys can narrow and pause, but a state that widens the share the
// publisher signed is refused (nobody new is offered the release), and one naming another release
// leaves the publisher's share as it is. Widening needs the publisher's key.
TEST_P(SignedRolloutTest, TheOnlineKeyCanPauseAndNarrowButNeverWiden) {
  publish("1.0", kOne);
  publish("2.0", kTwo, {"--percent", "40"});
  const std::string key = test::addServiceKey(data, "player");
  start();
  const std::vector<unsigned> buckets = {500, 2500, 6000};  // 5-10%, 25-30%, 60-65%
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"2.0", "2.0", "1.0"}));

  const auto offline = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--data", pathText(data)});
    return test::runProcess({.args = [&] {
      std::vector<std::string> a = {test::serviceExe()};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }()});
  };
  // Without the publisher's key: a pause and a narrower share go, a wider one does not.
  EXPECT_EQ(offline({"release", "pause", "tolvenar", "--channel", "live"}).exit_code, 0);
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"1.0", "1.0", "1.0"}));
  EXPECT_EQ(
      offline({"release", "promote", "tolvenar", "2.0", "--channel", "live", "--percent", "20"})
          .exit_code,
      0);
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"2.0", "1.0", "1.0"}));
  const auto wider =
      offline({"release", "promote", "tolvenar", "2.0", "--channel", "live", "--percent", "70"});
  EXPECT_NE(wider.exit_code, 0);
  EXPECT_THAT(wider.err, HasSubstr("--targets-key"));

  // Forged with the online key.
  forgeRolloutState({{"version", "2.0"}, {"percent", 100}, {"paused", false}});
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"1.0", "1.0", "1.0"}))
      << "a wider share is refused";
  forgeRolloutState({{"version", "2.0"}, {"percent", 10}, {"paused", false}});
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"2.0", "1.0", "1.0"}))
      << "a narrower one holds";
  forgeRolloutState({{"version", "9.9"}, {"percent", 100}, {"paused", false}});
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"2.0", "2.0", "1.0"}))
      << "a state of another release leaves the publisher's share";

  // The publisher widens it with the targets key.
  tool({"release", "promote", "tolvenar", "2.0", "--channel", "live", "--percent", "70"});
  EXPECT_EQ(offeredAt(buckets, key), (std::vector<std::string>{"2.0", "2.0", "2.0"}));
}

// The health rule pauses with the online keys alone: launchers that check the signed metadata hear
// of it there.
TEST_P(SignedRolloutTest, AnAutomaticPauseReachesLaunchersThroughTheSignedMetadata) {
  publish("1.0", kOne);
  publish("2.0", kTwo, {"--percent", "40"});
  const std::string key = test::addServiceKey(data, "player");
  // Behind a proxy on loopback, each player's address comes in X-Forwarded-For.
  start(
      {"--health-min-sessions", "20", "--health-min-sources", "2", "--trusted-proxy", "127.0.0.1"});
  EXPECT_EQ(offeredAt({500}, key), std::vector<std::string>{"2.0"});
  const auto report = [&](const std::string& version, const std::string& outcome, int player,
                          int sessions) {
    const std::string body = test::sessionsReport(version, outcome, sessions);
    net::HttpClient http;
    auto answer = http.fetch({.method = "POST",
                              .url = service->url() + "/orvo/health/events",
                              .headers = {{"X-API-Key", key},
                                          {"Content-Type", "application/json"},
                                          {"X-Forwarded-For", "10.0.0." + std::to_string(player)}},
                              .body = body},
                             1 << 16);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->first.status, 202) << answer->second;
  };
  report("1.0", "clean", 1, 100);
  report("2.0", "crash", 2, 20);
  report("2.0", "crash", 3, 20);
  EXPECT_THAT(tool({"releases", "list", "tolvenar"}), HasSubstr("live 40% (paused by health"));
  EXPECT_EQ(offeredAt({500}, key), std::vector<std::string>{"1.0"});
}

INSTANTIATE_TEST_SUITE_P(Releases, SignedRolloutTest, ::testing::Values(true),
                         [](const auto&) { return std::string("Signed"); });

}  // namespace
}  // namespace orvo
