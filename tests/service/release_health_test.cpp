// Release health from the field: simulated launchers, each with its own install and one of many
// loopback addresses, check the real service for their channel's release, play, and report how
// their sessions ended; the service pauses a staged rollout whose release crashes more often than
// the one before it, and nothing else.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "base/path_text.h"
#include "models/health_event.h"
#include "models/rollout.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Answer {
  long status = 0;
  std::string body;
};

// A connection from one address of 127.0.0.0/8, kept open from request to request as a launcher's
// is.
class Client {
 public:
  Client(std::string address, std::string key) : m_curl(curl_easy_init()), m_key(std::move(key)) {
    curl_easy_setopt(m_curl, CURLOPT_INTERFACE, ("host!" + address).c_str());
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 30L);
    m_headers = curl_slist_append(m_headers, ("X-API-Key: " + m_key).c_str());
    m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
  }
  ~Client() {
    curl_slist_free_all(m_headers);
    curl_easy_cleanup(m_curl);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer fetch(const std::string& url, const std::string* body = nullptr,
               const std::vector<std::string>& headers = {}) {
    Answer a;
    curl_slist* list = nullptr;
    for (curl_slist* h = m_headers; h; h = h->next) list = curl_slist_append(list, h->data);
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &a.body);
    if (body) {
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(m_curl);
    curl_slist_free_all(list);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  CURL* m_curl;
  curl_slist* m_headers = nullptr;
  std::string m_key;
};

models::HealthEvent session(const std::string& version, const std::string& channel, bool crashed) {
  return {.kind = models::HealthKind::Session,
          .target = "tolvenar",
          .version = version,
          .channel = channel,
          .outcome = crashed ? "crash" : "clean",
          .signal = crashed ? "SIGSEGV" : "",
          .seconds = 600};
}

// What `releases health` says of one figure, per release column: "sessions" -> {"412", "3688"}.
std::vector<std::string> figure(const std::string& report, const std::string& name) {
  const auto at = report.find("\n  " + name + "  ");
  if (at == std::string::npos) return {};
  const std::string line =
      report.substr(at + 3 + name.size(), report.find('\n', at + 1) - at - 3 - name.size());
  // Columns stand two spaces or more apart; a figure's words one.
  std::vector<std::string> out;
  const std::regex column("\\S+(?: \\S+)*");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), column);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The message of a refusal.
std::string message(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, false).value("message", "");
}

class ReleaseHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "1.0");
    fs::create_directories(dir / "2.0");
    test::writeText(dir / "1.0" / "game.bin", "one\n");
    test::writeText(dir / "2.0" / "game.bin", "two\n");
    tool({"publish", "tolvenar", "1.0", pathText(dir / "1.0")});
    tool({"publish", "tolvenar", "2.0", pathText(dir / "2.0"), "--channel", "beta"});
    key = test::addServiceKey(data, "players");
  }
  std::string tool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--data", pathText(data)});
    return test::serviceTool(args);
  }
  // A channel that offers 1.0 to everyone and 2.0 to `percent` of its installs.
  void stage(const std::string& channel, int percent = 10) {
    tool({"release", "promote", "tolvenar", "1.0", "--channel", channel});
    tool({"release", "promote", "tolvenar", "2.0", "--channel", channel, "--percent",
          std::to_string(percent)});
  }
  void start(std::vector<std::string> options = {}) {
    service = std::make_unique<test::ServiceProcess>(data, std::move(options));
  }
  // The client at the `n`th address of 127.0.0.0/8 past 127.0.0.10, one connection each.
  Client& client(int n) {
    auto& c = clients[n];
    if (!c)
      c = std::make_unique<Client>(
          "127.0." + std::to_string(n / 200) + "." + std::to_string(10 + n % 200), key);
    return *c;
  }
  // What a check offers the install: as today's launcher asks, choosing its side of the rollout
  // from what the service says of it, or as one built before that, which sends its id.
  std::string offered(Client& c, const std::string& channel, int install,
                      const std::string& installed, bool chooses = false) {
    const std::string id = "install-" + std::to_string(install);
    std::string url =
        service->url() + "/orvo/updates/latest_version?target=tolvenar&channel=" + channel;
    if (!installed.empty()) url += "&client_version=" + installed;
    if (chooses) {
      const auto told =
          c.fetch(service->url() + "/orvo/updates/rollout?target=tolvenar&channel=" + channel);
      auto rollout = models::readRollout(told.body);
      EXPECT_TRUE(rollout) << told.body;
      if (rollout && rollout->partial())
        url += "&version=" + models::chooseRelease("tolvenar", *rollout, id, installed);
    } else {
      url += "&install_id=" + id;
    }
    const auto a = c.fetch(url);
    EXPECT_EQ(a.status, 200) << a.body;
    return nlohmann::json::parse(a.body, nullptr, false).value("version", "");
  }
  Answer report(Client& c, const std::vector<models::HealthEvent>& events,
                const std::vector<std::string>& headers = {}) {
    const std::string body = models::healthReportText(events);
    return c.fetch(service->url() + "/orvo/health/events", &body, headers);
  }
  bool paused(const std::string& channel) {
    return tool({"releases", "list", "tolvenar"}).find(channel + " 10% (paused") !=
           std::string::npos;
  }
  std::string health(const std::string& channel) {
    return tool({"releases", "health", "tolvenar", "--channel", channel});
  }

  // A fleet of `installs` launchers on `channel`, over `addresses` addresses: each checks for its
  // release, then each round plays `sessions` sessions that crash at the rate of the release it has
  // and reports them, until `rounds` are played or `stop` says so. What was sent, per version.
  struct Sent {
    std::map<std::string, int> sessions, crashes;
    int rounds = 0;
  };
  Sent play(const std::string& channel, int installs, int addresses,
            std::map<std::string, double> crash_rate, int sessions, int rounds, unsigned seed,
            const std::function<bool(const Sent&)>& stop = {}) {
    std::mt19937 random(seed);
    std::vector<std::string> has(static_cast<std::size_t>(installs));
    for (int i = 0; i < installs; ++i)
      has[i] = offered(client(i % addresses), channel, i, "", chooses);
    Sent sent;
    while (sent.rounds < rounds && !(stop && stop(sent))) {
      ++sent.rounds;
      for (int i = 0; i < installs; ++i) {
        std::bernoulli_distribution crashes(crash_rate[has[i]]);
        std::vector<models::HealthEvent> events;
        for (int s = 0; s < sessions; ++s) {
          const bool crashed = crashes(random);
          events.push_back(session(has[i], channel, crashed));
          ++sent.sessions[has[i]];
          if (crashed) ++sent.crashes[has[i]];
        }
        const auto a = report(client(i % addresses), events);
        EXPECT_EQ(a.status, 202) << a.body;
      }
    }
    clients.clear();
    return sent;
  }

  test::TempDir dir;
  fs::path data = dir.path() / "data";
  std::string key;
  std::unique_ptr<test::ServiceProcess> service;
  std::map<int, std::unique_ptr<Client>> clients;
  bool chooses = false;  // the fleet's launchers choose their side of a rollout themselves
};

// A 10% rollout of a release that crashes at 4% against 0.5% before it is paused once it has its
// 200 sessions and the figures show it; then a launcher without it is offered the release before,
// one with it keeps it, and what `releases health` counts is what the fleet sent.
TEST_F(ReleaseHealthTest, ARolloutThatCrashesMoreIsPausedAndTheFleetWithoutItStaysBehind) {
  stage("live");
  start();
  chooses = true;
  const Sent sent = play("live", 2000, 60, {{"1.0", 0.005}, {"2.0", 0.04}}, 2, 30, 1,
                         [&](const Sent&) { return paused("live"); });
  ASSERT_TRUE(paused("live")) << health("live");
  const std::string list = tool({"releases", "list", "tolvenar"});
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(
      list, counted, std::regex(R"(paused by health: crash-free sessions \S+ of (\d+) against)")))
      << list;
  EXPECT_GE(std::stoi(counted[1]), 200) << "judged only once it had 200 sessions";
  EXPECT_LE(std::stoi(counted[1]), sent.sessions.at("2.0"));
  const std::string report = health("live");
  EXPECT_EQ(figure(report, "sessions"),
            (std::vector<std::string>{std::to_string(sent.sessions.at("2.0")),
                                      std::to_string(sent.sessions.at("1.0"))}))
      << report;
  EXPECT_EQ(figure(report, "crash signals"),
            (std::vector<std::string>{"SIGSEGV " + std::to_string(sent.crashes.at("2.0")),
                                      "SIGSEGV " + std::to_string(sent.crashes.at("1.0"))}))
      << report;
  EXPECT_THAT(report, HasSubstr("rule: fired, crash-free sessions"));
  EXPECT_THAT(test::serviceLog(data),
              HasSubstr("Paused a rollout: its release does worse than the one before it"));

  // Every launcher that lacks it, whichever way it asks, is offered the release before at its next
  // check; one that has it keeps it.
  for (int i = 0; i < 2000; i += 7) {
    for (bool chooses : {false, true}) {
      EXPECT_EQ(offered(client(10), "live", i, "", chooses), "1.0") << "install " << i;
      EXPECT_EQ(offered(client(10), "live", i, "1.0", chooses), "1.0") << "install " << i;
      EXPECT_EQ(offered(client(10), "live", i, "2.0", chooses), "2.0") << "install " << i;
    }
  }

  // Reports cannot undo a pause, nor widen the rollout: only a person resumes it.
  play("live", 300, 30, {{"1.0", 0.0}, {"2.0", 0.0}}, 5, 1, 2);
  EXPECT_TRUE(paused("live"));
  tool({"release", "resume", "tolvenar", "--channel", "live"});
  EXPECT_THAT(tool({"releases", "list", "tolvenar"}), Not(HasSubstr("paused")));
}

// Twenty staged rollouts whose releases crash alike, and one whose only bad news is 10,000
// crashes from a single address among healthy ones: nothing is paused.
TEST_F(ReleaseHealthTest, HealthyRolloutsAndOneLoudClientPauseNothing) {
  for (int run = 0; run < 20; ++run) stage("run" + std::to_string(run));
  stage("loud");
  start();
  for (int run = 0; run < 20; ++run) {
    const std::string channel = "run" + std::to_string(run);
    play(channel, 250, 250, {{"1.0", 0.005}, {"2.0", 0.005}}, 12, 1,
         100 + static_cast<unsigned>(run));
    // Enough of it to be judged.
    const std::string report = health(channel);
    EXPECT_GE(std::stoi(figure(report, "sessions").at(0)), 200) << report;
    EXPECT_GE(std::stoi(figure(report, "sources").at(0)), 20) << report;
  }
  play("loud", 250, 250, {{"1.0", 0.005}, {"2.0", 0.005}}, 12, 1, 7);
  Client loud("127.0.0.250", key);
  for (int i = 0; i < 10; ++i) {
    const auto a =
        report(loud, std::vector<models::HealthEvent>(1000, session("2.0", "loud", true)));
    ASSERT_EQ(a.status, 202) << a.body;
  }
  const std::string list = tool({"releases", "list", "tolvenar"});
  EXPECT_THAT(list, Not(HasSubstr("paused"))) << list;
  EXPECT_THAT(health("loud"), HasSubstr("rule: holds"));
}

// A report that lies is refused whole, naming the event, and nothing of it is counted; a report
// that tells the truth after it counts.
TEST_F(ReleaseHealthTest, AReportThatLiesIsRefusedAndNothingOfItCounts) {
  stage("live");
  start();
  const std::string good =
      R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "live",
                               "outcome": "clean", "seconds": 60})";
  struct Case {
    std::string bad;
    std::string says;
  } cases[] = {
      {R"({"kind": "session", "target": "tolvenar", "version": "9.9", "channel": "live", "outcome": "clean"})",
       "no release 9.9 of tolvenar"},
      {R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "live", "outcome": "clean",
           "seconds": -5})",
       "\"seconds\" must be from 0 to a day"},
      {R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "live", "outcome": "clean",
           "seconds": 90000})",
       "\"seconds\" must be from 0 to a day"},
      {R"({"kind": "restart", "target": "tolvenar", "version": "2.0", "channel": "live", "outcome": "clean"})",
       "kind \"restart\" is not one of"},
      {R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "live", "outcome": "exploded"})",
       "a session's outcome is one of"},
      {R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "nowhere", "outcome": "clean"})",
       "no channel nowhere of tolvenar"},
      {R"({"kind": "session", "target": "tolvenar", "version": "2.0", "channel": "live", "outcome": "clean",
           "install_id": "abc"})",
       "\"install_id\" is no member of a session event"},
      {R"({"kind": "update", "target": "tolvenar", "to": "2.0", "channel": "live", "outcome": "failed",
           "step": "download"})",
       "a failed update's \"class\" is one of"},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"events": [)" + good + ", " + c.bad + "]}";
    const auto a = client(10).fetch(service->url() + "/orvo/health/events", &body);
    EXPECT_EQ(a.status, 400) << c.bad;
    EXPECT_THAT(message(a.body), HasSubstr("event 2: " + c.says)) << c.bad;
  }
  const std::string empty_list = R"({"events": []})";
  EXPECT_EQ(client(10).fetch(service->url() + "/orvo/health/events", &empty_list).status, 400);
  EXPECT_EQ(figure(health("live"), "sessions"), (std::vector<std::string>{"0", "0"}));

  const std::string body = R"({"events": [)" + good + "]}";
  EXPECT_EQ(client(10).fetch(service->url() + "/orvo/health/events", &body).status, 202);
  EXPECT_EQ(figure(health("live"), "sessions"), (std::vector<std::string>{"1", "0"}));
}

// Behind a proxy the service trusts, the address it forwarded for is the source; from anyone
// else, the header is the client's own say and counts for nothing.
TEST_F(ReleaseHealthTest, ASourceIsTheForwardedAddressOnlyBehindATrustedProxy) {
  stage("live");
  start({"--trusted-proxy", "127.0.0.20"});  // client(10)
  for (int address : {10, 11}) {
    for (int i = 0; i < 25; ++i) {
      const auto a = report(client(address), {session("2.0", "live", false)},
                            {"X-Forwarded-For: 192.0.2.1, 10.1.0." + std::to_string(i)});
      ASSERT_EQ(a.status, 202) << a.body;
    }
  }
  EXPECT_EQ(figure(health("live"), "sources"), std::vector<std::string>{"26"});
}

}  // namespace
}  // namespace orvo
