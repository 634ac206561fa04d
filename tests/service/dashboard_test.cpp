// The publisher dashboard's answers: who may read them, what they count hour by hour, the channel
// moves they make (or name as the command the publisher's key must sign), and the crash groups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "client/net/http_client.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Drives a running service over HTTP on a temporary data folder that the admin tool fills first,
// then compares the dashboard's JSON with what was published and reported. An Answer is what one
// request brings back: status stays 0 if the request itself failed, text is the body as received,
// and body is that text parsed, or a discarded JSON value where it isn't JSON, as with the pages.
struct Answer {
  long status = 0;
  json body;
  std::string text;
  std::vector<std::pair<std::string, std::string>> headers;  // of every answer, redirects first
};

// SetUp fills the data folder but leaves the service stopped, so a test can still change the
// folder before it calls start(). Nothing may use call() or report() until then, because both read
// the address from service.
class DashboardTest : public ::testing::Test {
 protected:
  // Publishing 1.1 at 50 percent after 1.0 leaves the live channel in the middle of a rollout,
  // with 1.1 current and 1.0 previous, which the tests below count on.
  void SetUp() override {
    publish("1.0", "one");
    publish("1.1", "two", {"--percent", "50"});
    // The first 64 characters of the tool's output are taken as the key; whatever it prints after
    // them is cut off.
    publisher =
        test::serviceTool({"keys", "add", "--data", pathText(data), "pub", "--scope", "publish"})
            .substr(0, 64);
    player =
        test::serviceTool({"keys", "add", "--data", pathText(data), "player", "--scope", "updates"})
            .substr(0, 64);
  }
  // Writes a folder holding one file and publishes it with the tool. The options go before the
  // target, version and folder, and the order of calls decides which release is current.
  void publish(const std::string& version, const std::string& content,
               std::vector<std::string> options = {}) {
    const fs::path folder = dir.path() / ("release-" + version);
    test::writeText(folder / "game.txt", content);
    std::vector<std::string> args = {"publish", "--data", pathText(data)};
    // Unset during SetUp, so the releases made there are unsigned; a test that sets it must do so
    // before it publishes.
    if (signed_with) args.insert(args.end(), {"--targets-key", pathText(*signed_with)});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"tolvenar", version, pathText(folder)});
    test::serviceTool(args);
  }
  // Uses the value data has at this moment, so changing data afterwards has no effect on the
  // running service.
  void start() { service = std::make_unique<test::ServiceProcess>(data); }
  // The body chooses the method: empty means GET, anything else a JSON POST. A POST with nothing
  // to say therefore passes "{}", as the crash deletions do. An empty key sends no X-API-Key
  // header at all, which is how the cases without a key are made.
  Answer call(const std::string& path, const std::string& key, const std::string& body = {}) {
    net::HttpRequest r{
        .method = body.empty() ? "GET" : "POST", .url = service->url() + path, .body = body};
    if (!key.empty()) r.headers.emplace_back("X-API-Key", key);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    Answer a;
    r.on_header = [&](std::string_view name, std::string_view value) {
      a.headers.emplace_back(name, value);
    };
    auto got = http.fetch(r, 16 << 20);
    // An ASSERT can't be used in a function that returns a value, so a failed request is recorded
    // here and the Answer goes back with status 0, which then fails the caller's own status check
    // too.
    EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().text());
    if (!got) return a;
    a.status = got->first.status;
    a.text = got->second;
    // The false turns exceptions off, so an HTML page gives a discarded value instead of ending
    // the test.
    a.body = json::parse(a.text, nullptr, false);
    return a;
  }
  // The last answer's `name` that has one.
  std::string header(const Answer& a, std::string_view name) const {
    // Walking backwards lets the final answer win over the redirects before it, yet still finds a
    // header only a redirect carried, such as Location. Header names ignore case in HTTP, and the
    // four-iterator std::equal also demands equal lengths, so a mere prefix doesn't match.
    for (auto it = a.headers.rbegin(); it != a.headers.rend(); ++it) {
      if (std::equal(it->first.begin(), it->first.end(), name.begin(), name.end(),
                     [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
        return it->second;
    }
    return {};
  }
  // Takes the events as JSON objects separated by commas and wraps them in the list. A failed
  // ASSERT leaves only this function, so the calling test carries on.
  void report(const std::string& events, const std::string& key) {
    auto a = call("/orvo/health/events", key, R"({"events": [)" + events + "]}");
    ASSERT_EQ(a.status, 202) << a.text;
  }

  // Members are destroyed in reverse order, so service goes before dir, whose folder it was
  // started on. data is built from dir and has to stay below it.
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  std::optional<fs::path> signed_with;
  std::string publisher;
  std::string player;
  std::unique_ptr<test::ServiceProcess> service;
  net::HttpClient http;
};

TEST_F(DashboardTest, ThePagesAreOpenAndTheirAnswersNeedAKeyThatMayPublish) {
  start();
  // The key column holds a label, since the actual keys differ per fixture; the loop swaps it for
  // the key made in SetUp. The pair for no-such-answer fixes the order of checks: without a key
  // the answer is 401, and only a key that may publish learns that the route is missing.
  const struct {
    std::string path;
    std::string key;
    long status;
  } cases[] = {
      {"/orvo/dashboard/", "", 200},
      {"/orvo/dashboard/index.html", "", 200},
      {"/orvo/dashboard/no-such-page.js", "", 404},
      {"/orvo/dashboardish", "", 404},
      {"/orvo/dashboard/api/targets", "", 401},
      {"/orvo/dashboard/api/targets", "player", 403},
      {"/orvo/dashboard/api/targets", "pub", 200},
      {"/orvo/dashboard/api/no-such-answer", "", 401},
      {"/orvo/dashboard/api/no-such-answer", "pub", 404},
  };
  for (const auto& c : cases) {
    const std::string key = c.key == "pub" ? publisher : c.key == "player" ? player : "";
    const Answer a = call(c.path, key);
    EXPECT_EQ(a.status, c.status) << c.path << " with " << (c.key.empty() ? "no key" : c.key);
  }
  // Asked for without the closing slash, so this Answer holds the headers of the redirect and of
  // the page: Location comes from the first, the others from the page.
  const Answer page = call("/orvo/dashboard", "");
  EXPECT_EQ(header(page, "Location"), "/orvo/dashboard/")
      << "the pages' addresses are relative to their folder";
  EXPECT_THAT(header(page, "Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(header(page, "Content-Security-Policy"), HasSubstr("script-src 'self'"));
  EXPECT_THAT(header(page, "Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  EXPECT_EQ(call("/orvo/dashboard/api/targets", player).body["message"],
            "this API key may not publish releases");
  EXPECT_EQ(call("/orvo/dashboard/api/targets", publisher).body,
            json::parse(R"({"targets": ["tolvenar"]})"));
}

// Each release of a channel has one value per hour in each series; a cancelled update counts as
// no update, and the rule waits for as many sessions and sources as it needs.
TEST_F(DashboardTest, TheTargetViewCountsEachReleaseOfAChannelHourByHour) {
  start();
  report(
      R"({"kind": "session", "target": "tolvenar", "version": "1.1", "channel": "live", "outcome": "crash", "signal": "SIGSEGV", "seconds": 5},
            {"kind": "session", "target": "tolvenar", "version": "1.1", "channel": "live", "outcome": "clean", "seconds": 60},
            {"kind": "session", "target": "tolvenar", "version": "1.0", "channel": "live", "outcome": "clean", "seconds": 60},
            {"kind": "update", "target": "tolvenar", "from": "1.0", "to": "1.1", "channel": "live", "outcome": "ok", "bytes": 10, "seconds": 1},
            {"kind": "update", "target": "tolvenar", "from": "1.0", "to": "1.1", "channel": "live", "outcome": "failed", "step": "write",
             "class": "disk-full", "bytes": 0, "seconds": 1},
            {"kind": "update", "target": "tolvenar", "from": "1.0", "to": "1.1", "channel": "live", "outcome": "cancelled", "bytes": 0, "seconds": 1})",
      player);
  const Answer a = call("/orvo/dashboard/api/target?target=tolvenar&hours=3", publisher);
  // Must stop the test here: looking up a missing key in a const JSON value is undefined behaviour
  // in this library.
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["releases"].size(), 2u);
  ASSERT_EQ(a.body["channels"].size(), 1u);
  const json& live = a.body["channels"][0];
  EXPECT_EQ(live["current"], "1.1");
  EXPECT_EQ(live["previous"], "1.0");
  EXPECT_EQ(live["percent"], 50);
  EXPECT_EQ(live["rolling_out"], true);
  EXPECT_EQ(live["hours"].size(), 3u);
  const json& now = live["series"]["1.1"];
  // The newest hour comes last, so the events just sent land in the third of the three places. For
  // 1.1 that is two sessions, one of them a crash, and two updates, the ok and the failed one.
  EXPECT_EQ(now["sessions"], json::parse("[0, 0, 2]"));
  EXPECT_EQ(now["crashes"], json::parse("[0, 0, 1]"));
  EXPECT_EQ(now["updates"], json::parse("[0, 0, 2]"));
  EXPECT_EQ(now["updates_failed"], json::parse("[0, 0, 1]"));
  EXPECT_EQ(live["series"]["1.0"]["sessions"], json::parse("[0, 0, 1]"));
  // The key joins the event's step and class with a slash.
  EXPECT_EQ(live["health"]["current"]["failures"], json::parse(R"({"write/disk-full": 1})"));
  EXPECT_EQ(live["health"]["current"]["updates_cancelled"], 1);
  EXPECT_EQ(live["health"]["rule"]["state"], "waits");
  EXPECT_EQ(a.body["store_option"], "--data " + pathText(data));

  // A missing target or unusable hours is a 400, while a well-formed name that has no releases is
  // a 404.
  const struct {
    std::string query;
    long status;
  } refused[] = {{"hours=3", 400},
                 {"target=tolvenar&hours=0", 400},
                 {"target=tolvenar&hours=1e3", 400},
                 {"target=tolvenar&hours=9601", 400},
                 {"target=nowhere", 404}};
  for (const auto& r : refused) {
    EXPECT_EQ(call("/orvo/dashboard/api/target?" + r.query, publisher).status, r.status) << r.query;
  }
}

TEST_F(DashboardTest, ChannelMovesAreMadeHereUnlessThePublishersKeyMustSignThem) {
  start();
  const auto move = [&](const std::string& body) {
    return call("/orvo/dashboard/api/channel", publisher, body);
  };
  // The steps share one channel and run in order, each starting from what the last one left. The
  // revert to 1.0 is what makes the next pause a 409. For refused steps the current and paused
  // columns are only fillers, since the loop skips them.
  const struct {
    std::string body;
    long status;
    std::string current;
    bool paused;
  } steps[] = {
      {R"({"target": "tolvenar", "channel": "live", "action": "pause"})", 200, "1.1", true},
      {R"({"target": "tolvenar", "channel": "live", "action": "resume"})", 200, "1.1", false},
      {R"({"target": "tolvenar", "channel": "live", "action": "revert", "to": "1.0"})", 200, "1.0",
       false},
      // Nothing earlier to keep the other installs on.
      {R"({"target": "tolvenar", "channel": "live", "action": "pause"})", 409, "", false},
      {R"({"target": "tolvenar", "channel": "beta", "action": "pause"})", 404, "", false},
      {R"({"target": "tolvenar", "channel": "live", "action": "promote"})", 400, "", false},
      {R"({"target": "tolvenar", "channel": "live", "action": "revert"})", 400, "", false},
      {R"({"target": "tolvenar", "channel": "live", "action": "revert", "to": "9.9"})", 404, "",
       false},
      {R"(["pause"])", 400, "", false},
  };
  for (const auto& s : steps) {
    const Answer a = move(s.body);
    EXPECT_EQ(a.status, s.status) << s.body << ": " << a.text;
    if (s.status != 200) continue;
    EXPECT_EQ(a.body["current"], s.current) << s.body;
    EXPECT_EQ(a.body["paused"], s.paused) << s.body;
  }
  EXPECT_THAT(test::serviceTool({"releases", "list", "--data", pathText(data), "tolvenar"}),
              HasSubstr("1.0\t"))
      << "the revert is what the admin tool sees";
  // Asked after the refused steps, so it also shows that none of them moved the channel off 1.0,
  // and that players are offered what the dashboard set.
  EXPECT_EQ(call("/orvo/updates/latest_version?target=tolvenar", player).body["version"], "1.0");
}

TEST_F(DashboardTest, WithSignedReleasesARevertNamesTheCommandThatSignsIt) {
  // A second data folder, signed from its first release on.
  data = dir.path() / "signed";
  const fs::path keys = dir.path() / "keys";
  test::serviceTool({"tuf", "init", "--data", pathText(data), "--keys-out", pathText(keys)});
  // Set before the two publish calls below, so both releases are signed with the publisher's key.
  signed_with = keys / "targets.key";
  publish("1.0", "one");
  publish("1.1", "two", {"--percent", "50"});
  // The key from SetUp was added to the first folder, so this one needs its own. player is not
  // renewed and still holds a key of the first folder.
  publisher =
      test::serviceTool({"keys", "add", "--data", pathText(data), "pub", "--scope", "publish"})
          .substr(0, 64);
  start();
  // The online keys may pause and resume a share the publisher signed.
  EXPECT_EQ(call("/orvo/dashboard/api/channel", publisher,
                 R"({"target": "tolvenar", "channel": "live", "action": "pause"})")
                .status,
            200);
  // Unlike the pause above, this changes which release is current. The service answers 409 with
  // the command to run, leaving FILE for the publisher to replace with the path of the key.
  const Answer a =
      call("/orvo/dashboard/api/channel", publisher,
           R"({"target": "tolvenar", "channel": "live", "action": "revert", "to": "1.0"})");
  EXPECT_EQ(a.status, 409) << a.text;
  EXPECT_THAT(a.body.value("message", ""), HasSubstr("--targets-key"));
  EXPECT_EQ(a.body.value("command", ""),
            "orvo-update-service release revert --data " + pathText(data) +
                " tolvenar --channel live --to 1.0 --targets-key FILE");
}

TEST_F(DashboardTest, CrashReportsFallIntoGroupsAndOneCanBeReadAndDeleted) {
  start();
  const auto send = [&](const std::string& version, const std::string& log) {
    const json report = {{"platform", "amd64"},
                         {"os", "windows"},
                         {"target", "tolvenar"},
                         {"version", version},
                         {"date", "2027-01-03 10:00:00 +0000 UTC m=+1.000000000"},
                         {"log", log}};
    EXPECT_EQ(
        call("/orvo/crashreport?arch=x86_64&os=windows&target=tolvenar", player, report.dump())
            .status,
        200);
  };
  // These two differ only in the map number, the address and the user's folder, so they share a
  // signature; the third is another fault and makes the second group.
  send("1.1", "loading map 12\nSegfault at 0x7f001000 in C:\\Users\\a\\game.exe\n");
  send("1.1", "loading map 99\nSegfault at 0x7f00f000 in C:\\Users\\b\\game.exe\n");
  send("1.0", "Out of memory in the map loader\n");
  const Answer groups = call("/orvo/dashboard/api/crashes?target=tolvenar", publisher);
  ASSERT_EQ(groups.status, 200) << groups.text;
  ASSERT_EQ(groups.body["groups"].size(), 2u);
  const json& largest = groups.body["groups"][0];
  EXPECT_EQ(largest["reports"], 2);
  EXPECT_EQ(largest["by_version"], json::parse(R"({"1.1": 2})"));
  // newest is the id of the group's latest report, here the one with map 99. Both reports carry
  // the same date, so the date in them can't be what tells them apart.
  const std::string id = std::to_string(largest["newest"].get<std::int64_t>());

  const Answer one = call("/orvo/dashboard/api/crash?id=" + id, publisher);
  EXPECT_EQ(one.status, 200);
  EXPECT_THAT(one.body.value("log", ""), HasSubstr("loading map 99"));
  EXPECT_EQ(call("/orvo/dashboard/api/crash/delete?id=" + id, publisher, "{}").status, 200);
  EXPECT_EQ(call("/orvo/dashboard/api/crash?id=" + id, publisher).status, 404);
  EXPECT_EQ(call("/orvo/dashboard/api/crash/delete?id=" + id, publisher, "{}").status, 404);
  EXPECT_EQ(call("/orvo/dashboard/api/crash?id=x1", publisher).status, 400);
  // The report is already gone, yet the player's key gets 403 and not 404: the right to publish is
  // checked before the id is looked up.
  EXPECT_EQ(call("/orvo/dashboard/api/crash/delete?id=" + id, player, "{}").status, 403);
  // One report is left in each group, so whichever comes first has a count of 1.
  EXPECT_EQ(
      call("/orvo/dashboard/api/crashes?target=tolvenar", publisher).body["groups"][0]["reports"],
      1);
}

}  // namespace
}  // namespace orvo
