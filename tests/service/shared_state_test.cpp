// Two service instances sharing one PostgreSQL database and one folder of blobs, as behind a load
// balancer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/sha256.h"
#include "client/net/http_client.h"
#include "service/channels.h"
#include "service/stores.h"
#include "tests/support/health_reports.h"
#include "tests/support/postgres_server.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace orvo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  long status = 0;
  std::string body;
};

Answer get(const std::string& url, const std::string& key, std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& method = "GET", std::string body = {}) {
  net::HttpClient http;
  headers.emplace_back("X-API-Key", key);
  auto r = http.fetch({.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)}, 1 << 22);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? Answer{r->first.status, r->second} : Answer{};
}

// Instances hear of changes through the database's notices, a moment after the change: what must
// become true is waited for, up to five seconds.
template <class Check>
bool becomes(Check check) {
  return test::waitUntil(check, std::chrono::seconds(5));
}

class SharedStateTest : public ::testing::Test {
 protected:
  std::string tool(std::vector<std::string> args) {
    args.insert(args.end(), {"--database", postgres.uri()});
    return test::serviceTool(args);
  }
  std::string publish(const std::string& version, const fs::path& folder) {
    return tool({"publish", "--data", blobs.string(), "tolvenar", version, folder.string()});
  }
  std::unique_ptr<test::ServiceProcess> instance(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--database", postgres.uri()});
    return std::make_unique<test::ServiceProcess>(blobs, std::move(options));
  }
  static std::string manifest(const test::ServiceProcess& s) {
    return s.url() + "/orvo/updates/latest_version?target=tolvenar";
  }
  static std::string file(const test::ServiceProcess& s, const std::string& path) {
    return s.url() + "/orvo/updates/files?target=tolvenar&path=" + path;
  }
  // A release whose files all differ from every other version's, under the same paths.
  fs::path release(const std::string& version, int files = 3) {
    const fs::path folder = dir / ("release-" + version);
    for (int i = 0; i < files; ++i) {
      test::writeText(folder / ("data/part" + std::to_string(i) + ".pak"),
                      version + ":" + std::to_string(i) + ":" + std::string(20000 + i * 1000, 'x'));
    }
    return folder;
  }

  test::TempDir dir;
  test::PostgresServer postgres{dir.path()};
  fs::path blobs = dir / "blobs";
};

TEST_F(SharedStateTest, KeysAndReleasesMadeAnywhereAreServedByEveryInstance) {
  const std::string key = tool({"keys", "add", "ops"}).substr(0, 64);
  auto again = test::runProcess(
      {.args = {ORVO_SERVICE_EXE, "keys", "add", "--database", postgres.uri(), "ops"}});
  EXPECT_EQ(again.exit_code, 1) << "a name is one key's";
  EXPECT_THAT(again.err, HasSubstr("a key named ops exists already"));
  publish("1.0", release("1.0"));
  auto a = instance();
  auto b = instance();
  for (auto* s : {a.get(), b.get()}) {
    auto latest = get(manifest(*s), key);
    ASSERT_EQ(latest.status, 200) << latest.body;
    EXPECT_EQ(nlohmann::json::parse(latest.body)["version"], "1.0");
    EXPECT_THAT(get(file(*s, "data%2Fpart1.pak"), key).body, ::testing::StartsWith("1.0:1:"));
  }

  // Made while both run, and already asked for (so each instance holds the old answer).
  const std::string late = tool({"keys", "add", "late"}).substr(0, 64);
  publish("2.0", release("2.0"));
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(manifest(*s), late).status == 200; })) << "a new key works on " << s->url();
    EXPECT_TRUE(becomes([&] { return get(file(*s, "data%2Fpart1.pak"), key).body.starts_with("2.0:1:"); }))
        << "a new release is served by " << s->url();
  }
  tool({"keys", "remove", "late"});
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(manifest(*s), late).status == 401; })) << "a removed key stops on " << s->url();
  }
  EXPECT_THAT(tool({"keys", "list"}), ::testing::Not(HasSubstr("late")));
  // Scopes are kept in the database too: a player's key reads releases and not the console, on
  // every instance; the keys made before keep every scope.
  const std::string player = tool({"keys", "add", "player", "--scope", "updates"}).substr(0, 64);
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(manifest(*s), player).status == 200; }));
    EXPECT_EQ(get(s->url() + "/orvo/control/status", player).status, 403);
    EXPECT_EQ(get(s->url() + "/orvo/control/status", key).status, 200);
  }
  EXPECT_THAT(tool({"keys", "list"}), HasSubstr("\tupdates\n"));
  // A key stored before scopes existed has none in its row.
  auto cleared = test::runProcess(
      {.args = {"/usr/bin/psql", postgres.uri(), "-c", "UPDATE api_keys SET scopes = NULL WHERE name = 'player'"}});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(s->url() + "/orvo/control/status", player).status == 200; }));
  }
  EXPECT_THAT(test::runProcess({.args = {ORVO_SERVICE_EXE, "publish", "--data", blobs.string(), "--database",
                                         postgres.uri(), "tolvenar", "2.0", release("2.0").string()}})
                  .err,
              HasSubstr("version 2.0 of tolvenar is already published"));

  // A channel moved on one machine is served so by every instance: taken back to 1.0, then
  // forward again.
  tool({"release", "revert", "--data", blobs.string(), "tolvenar", "--channel", "live", "--to", "1.0"});
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(file(*s, "data%2Fpart1.pak"), key).body.starts_with("1.0:1:"); }))
        << "the revert is served by " << s->url();
  }
  tool({"release", "promote", "--data", blobs.string(), "tolvenar", "2.0", "--channel", "live"});
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] { return get(file(*s, "data%2Fpart1.pak"), key).body.starts_with("2.0:1:"); }));
  }

  // The clean-up over the database: 1.0 and its blobs go (three contents and their compressed
  // forms), 2.0 is still served by every instance. A dry run first names them and removes nothing.
  const std::string dry =
      tool({"gc", "--data", blobs.string(), "--keep", "1", "--grace", "0", "--dry-run"});
  EXPECT_THAT(dry, HasSubstr("would remove release tolvenar 1.0\n"));
  EXPECT_THAT(dry, HasSubstr("would remove 1 releases and 6 blobs"));
  EXPECT_THAT(tool({"releases", "list", "--data", blobs.string(), "tolvenar"}), HasSubstr("1.0\t"));
  EXPECT_THAT(tool({"gc", "--data", blobs.string(), "--keep", "1", "--grace", "0"}), HasSubstr("removed 1 releases and 6 blobs"));
  EXPECT_THAT(tool({"releases", "list", "--data", blobs.string(), "tolvenar"}), ::testing::StartsWith("2.0\t"));
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_THAT(get(file(*s, "data%2Fpart1.pak"), key).body, ::testing::StartsWith("2.0:1:"));
  }
}

TEST_F(SharedStateTest, DownloadsDuringAPublishOnlyEverGetOneWholeRelease) {
  const std::string key = tool({"keys", "add", "ops"}).substr(0, 64);
  publish("1.0", release("1.0", 8));
  auto a = instance();
  auto b = instance();
  // Clients fetch the manifest and then its files, each asked for by the hash the manifest names,
  // from either instance in turn, while new releases come out.
  std::atomic<bool> publishing_done{false};
  std::atomic<int> mixed{0}, refused{0};
  std::mutex seen_mutex;
  std::map<std::string, int> whole;  // version -> complete downloads
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto client = [&](int n) {
    std::string last_whole;
    for (int round = 0; !(publishing_done && last_whole == "4.0"); ++round) {
      if (std::chrono::steady_clock::now() > deadline) return;
      auto* s = (round + n) % 2 ? a.get() : b.get();
      auto latest = get(manifest(*s), key);
      if (latest.status != 200) return;
      auto m = nlohmann::json::parse(latest.body);
      bool complete = true;
      for (const auto& f : m["files"]) {
        auto* other = (round + n + 1) % 2 ? a.get() : b.get();
        const std::string path = f["path"];
        auto got = get(file(*other, path.substr(0, 4) + "%2F" + path.substr(5)), key,
                       {{"If-Match", "\"" + f["hash"].get<std::string>() + "\""}});
        if (got.status == 412) {
          ++refused;
          complete = false;
          break;
        }
        if (got.status != 200 || sha256Hex(got.body) != f["hash"]) ++mixed;
      }
      if (complete) {
        last_whole = m["version"];
        std::lock_guard lock(seen_mutex);
        ++whole[m["version"]];
      }
    }
  };
  std::vector<std::thread> clients;
  for (int n = 0; n < 4; ++n) clients.emplace_back(client, n);
  for (const char* v : {"2.0", "3.0", "4.0"}) publish(v, release(v, 8));
  publishing_done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(mixed, 0) << "a file of another release, or a failed answer";
  EXPECT_GT(whole["1.0"], 0);
  EXPECT_GT(whole["4.0"], 0) << "every client ends on the last release";
  // Whether a client was caught in the middle depends on timing; when it was, it was told so.
  RecordProperty("refused", refused.load());
}

TEST_F(SharedStateTest, CrashReportsFromEitherInstanceEndUpInOneTable) {
  const std::string key = tool({"keys", "add", "ops"}).substr(0, 64);
  auto a = instance();
  auto b = instance();
  for (auto [s, version] : {std::pair{a.get(), "0.1.0-a"}, {b.get(), "0.1.0-b"}}) {
    const std::string body = nlohmann::json{{"platform", "amd64"}, {"os", "linux"}, {"target", "tolvenar"},
                                            {"version", version}, {"date", "2026-01-01"}, {"log", "boom\n"}}
                                 .dump();
    auto sent = get(s->url() + "/orvo/crashreport?arch=x86_64&os=linux&target=tolvenar", key,
                    {{"Content-Type", "application/json"}}, "POST", body);
    EXPECT_EQ(sent.status, 200) << sent.body;
  }
  const std::string list = tool({"crashes", "list"});
  EXPECT_THAT(list, HasSubstr("0.1.0-a"));
  EXPECT_THAT(list, HasSubstr("0.1.0-b"));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);
  // One fault: one group, counted per version.
  EXPECT_THAT(tool({"crashes", "groups", "tolvenar"}),
              ::testing::MatchesRegex("2\t0.1.0-a 1, 0.1.0-b 1\t[0-9]+\tboom\n"));
}

// Health reports counted by either instance add up in one table, and the pause that the sum calls
// for is what every instance then offers.
TEST_F(SharedStateTest, HealthReportsToEitherInstanceAddUpAndThePauseReachesBoth) {
  publish("1.0", release("1.0"));
  publish("2.0", release("2.0"));
  tool({"release", "promote", "--data", blobs.string(), "tolvenar", "1.0", "--channel", "live"});
  tool({"release", "promote", "--data", blobs.string(), "tolvenar", "2.0", "--channel", "live",
        "--percent", "50"});
  const std::string key = tool({"keys", "add", "players"}).substr(0, 64);
  // Behind a proxy on loopback, each player's address comes in X-Forwarded-For.
  const std::vector<std::string> options = {
      "--health-min-sessions", "20", "--health-min-sources", "3", "--trusted-proxy", "127.0.0.1"};
  auto a = instance(options);
  auto b = instance(options);
  const auto report = [&](const test::ServiceProcess& s, const std::string& version,
                          const std::string& outcome, int player, int sessions) {
    const std::string body = test::sessionsReport(version, outcome, sessions);
    auto sent = get(s.url() + "/orvo/health/events", key,
                    {{"Content-Type", "application/json"},
                     {"X-Forwarded-For", "10.0.0." + std::to_string(player)}},
                    "POST", body);
    EXPECT_EQ(sent.status, 202) << sent.body;
  };
  for (int player = 1; player <= 3; ++player) report(*a, "1.0", "clean", player, 100);
  report(*a, "2.0", "crash", 1, 10);
  report(*b, "2.0", "crash", 2, 10);
  EXPECT_THAT(tool({"releases", "list", "--data", blobs.string(), "tolvenar"}),
              Not(HasSubstr("paused")))
      << "two sources are fewer than three";
  report(*a, "2.0", "crash", 3, 10);
  report(*b, "2.0", "crash", 4, 10);
  const std::string health = tool({"releases", "health", "--data", blobs.string(), "tolvenar"});
  EXPECT_THAT(health, HasSubstr("rule: fired")) << health;
  EXPECT_THAT(health, ::testing::ContainsRegex("sessions +40 +300")) << health;
  // An install inside the rollout that has not got 2.0 yet is offered 1.0 by either instance.
  std::string inside;
  for (int i = 0; inside.empty(); ++i) {
    const std::string id = "install-" + std::to_string(i);
    if (service::rolloutBucket("tolvenar", "2.0", id) < 5000) inside = id;
  }
  for (const auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] {
      return nlohmann::json::parse(get(manifest(*s) + "&install_id=" + inside, key).body, nullptr,
                                   false)
                 .value("version", "") == "1.0";
    }));
  }
}

// Crash reports hold a player's game output: the clean-up removes those past the retention, and one
// report can be deleted by its number, with the data folder's store and with the database alike.
TEST_F(SharedStateTest, OldCrashReportsGoWithTheCleanUpAndOneCanBeDeleted) {
  const fs::path data = dir / "alone";
  struct Case {
    const char* name;
    service::StoreOptions store;
    std::vector<std::string> where;  // the admin tool's options naming the same store
  } cases[] = {
      {"the data folder's store", {.data = data}, {"--data", data.string()}},
      {"the database",
       {.data = blobs, .database = postgres.uri()},
       {"--data", blobs.string(), "--database", postgres.uri()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stores = service::openStores(c.store);
    ASSERT_TRUE(stores) << stores.error().text();
    std::vector<std::int64_t> ids;
    for (const char* received : {"2020-01-01T00:00:00Z", "2020-06-01T00:00:00Z",
                                 "2999-01-01T00:00:00Z", "2999-02-01T00:00:00Z"}) {
      service::StoredCrashReport r{.received_at = received, .key_name = "ops"};
      r.report = {"amd64", "linux", "tolvenar", "1.0", "2020-01-01", "boom\n"};
      ids.push_back(stores->crashes->add(r).value());
    }
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.where.begin(), c.where.end());
      return test::runProcess({.args = [&] {
        std::vector<std::string> all{ORVO_SERVICE_EXE};
        all.insert(all.end(), args.begin(), args.end());
        return all;
      }()});
    };
    auto dry = run({"gc", "--crash-retention-days", "30", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("would remove 2 crash reports received more than 30 days ago"));
    EXPECT_TRUE(stores->crashes->get(ids[0])) << "a dry run removes nothing";
    auto cleaned = run({"gc", "--crash-retention-days", "30"});
    ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
    EXPECT_THAT(cleaned.out, HasSubstr("removed 2 crash reports received more than 30 days ago"));
    EXPECT_FALSE(stores->crashes->get(ids[0]));
    EXPECT_FALSE(stores->crashes->get(ids[1]));
    auto deleted = run({"crashes", "delete", std::to_string(ids[2])});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_FALSE(stores->crashes->get(ids[2]));
    EXPECT_TRUE(stores->crashes->get(ids[3])) << "only the one named goes";
    auto again = run({"crashes", "delete", std::to_string(ids[2])});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_THAT(again.err, HasSubstr("no crash report " + std::to_string(ids[2])));
    EXPECT_NE(run({"crashes", "delete", "3; DROP TABLE crash_reports"}).exit_code, 0);
    EXPECT_TRUE(stores->crashes->get(ids[3]));
    auto kept = run({"gc", "--crash-retention-days", "0"});
    EXPECT_THAT(kept.out, ::testing::Not(HasSubstr("crash reports"))) << "0 keeps them";
  }
}

TEST_F(SharedStateTest, RestartsOfAnInstanceOrOfTheDatabaseLoseNothing) {
  const std::string key = tool({"keys", "add", "ops"}).substr(0, 64);
  publish("1.0", release("1.0"));
  auto a = instance();
  auto b = instance();
  ASSERT_EQ(get(manifest(*a), key).status, 200);
  a.reset();
  // Published while one instance is down: it serves it once it is back.
  publish("2.0", release("2.0"));
  a = instance();
  EXPECT_EQ(nlohmann::json::parse(get(manifest(*a), key).body)["version"], "2.0");
  EXPECT_TRUE(becomes([&] { return nlohmann::json::parse(get(manifest(*b), key).body)["version"] == "2.0"; }));

  // Both lose the database for a moment; what changes after it is back still reaches them.
  postgres.restart();
  publish("3.0", release("3.0"));
  const std::string late = tool({"keys", "add", "late"}).substr(0, 64);
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(becomes([&] {
      auto latest = get(manifest(*s), late);
      return latest.status == 200 && nlohmann::json::parse(latest.body)["version"] == "3.0";
    })) << s->url();
  }
}

// With the database down, a good key is not called a bad one: the answer says the service is in
// trouble and when to ask again, on every route that needs a key, and all is well once it is back.
TEST_F(SharedStateTest, ADatabaseOutageIsAnsweredAsSuchAndPassesByItself) {
  const std::string key = tool({"keys", "add", "ops"}).substr(0, 64);
  publish("1.0", release("1.0"));
  auto a = instance();
  ASSERT_EQ(get(manifest(*a), key).status, 200);
  postgres.halt();
  for (const std::string& url :
       {manifest(*a), file(*a, "data/part0.pak"), a->url() + "/orvo/dashboard/api/targets"}) {
    net::HttpClient http;
    std::string retry_after;
    auto r = http.fetch({.url = url,
                         .headers = {{"X-API-Key", key}},
                         .on_header =
                             [&](std::string_view name, std::string_view value) {
                               if (name == "Retry-After") retry_after = value;
                             }},
                        1 << 20);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first.status, 503) << url << ": " << r->second;
    EXPECT_EQ(retry_after, "5") << url;
    EXPECT_THAT(r->second, HasSubstr("cannot reach its data; try again in 5 s")) << url;
  }
  EXPECT_EQ(get(manifest(*a), "").status, 401) << "no key is still no key";
  postgres.resume();
  EXPECT_TRUE(becomes([&] { return get(manifest(*a), key).status == 200; }));
}

// A publish on another machine over the same database holds the clean-up off until it is done,
// as one on this machine does through the data folder.
TEST_F(SharedStateTest, ACleanUpWaitsForAPublishOnAnotherMachine) {
  publish("1.0", release("1.0"));
  const auto query = [&](const std::string& sql) {
    return test::runProcess({.args = {"/usr/bin/psql", postgres.uri(), "-At", "-c", sql}}).out;
  };
  // The other machine's publish: the shared hold of the clean-up's lock, kept for a minute.
  test::StartedProcess other({"/usr/bin/psql", postgres.uri(), "-c",
                              "SELECT pg_advisory_lock_shared(31369575411836771); SELECT pg_sleep(60)"});
  ASSERT_TRUE(becomes([&] { return query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted") == "1\n"; }));
  auto cleaning = std::async(std::launch::async, [&] {
    return test::runProcess({.args = {ORVO_SERVICE_EXE, "gc", "--data", blobs.string(), "--database", postgres.uri(),
                                      "--keep", "1", "--grace", "0"}});
  });
  EXPECT_TRUE(becomes([&] { return query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1\n"; }))
      << "the clean-up waits";
  EXPECT_EQ(cleaning.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The other publish ends (its session with it).
  query("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted");
  auto cleaned = cleaning.get();
  EXPECT_EQ(cleaned.exit_code, 0) << cleaned.err;
}

}  // namespace
}  // namespace orvo::service
