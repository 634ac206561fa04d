#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/content_chunks.h"
#include "base/sha256.h"
#include "client/net/http_client.h"
#include "service/crash_store.h"
#include "tests/support/deadline.h"
#include "tests/support/large_files.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace orvo::service {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using ::testing::HasSubstr;

// Status 0 with an empty body stands for a request that got no answer, which no comparison with a
// real HTTP status can mistake for one.
struct Answer {
  long status = 0;
  std::string body;
};

// Sends one request with a client made for this call. A failed fetch is recorded as a test failure
// but does not end the test: the caller goes on with status 0, so code that parses the body should
// check the status first.
Answer request(const std::string& method, const std::string& url,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  net::HttpClient http;
  auto r = http.fetch({.method = method, .url = url, .headers = std::move(headers), .body = std::move(body)},
                      1 << 20);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? Answer{r->first.status, r->second} : Answer{};
}

using StringAnswer = beast::http::response<beast::http::string_body>;

// One request on a connection of its own, with every header of the answer visible; an answer that
// does not come within ten seconds is an error.
StringAnswer rawRequest(const std::string& base, beast::http::verb method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string hostport = base.substr(base.find("//") + 2);
  const auto colon = hostport.rfind(':');
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::http::request<beast::http::empty_body> req(method, target, 11);
  req.set(beast::http::field::host, hostport);
  for (const auto& [name, value] : headers) {
    // A header with an empty value is left out altogether, so a caller can pass an empty key to
    // mean a request without one.
    if (!value.empty()) req.set(name, value);
  }
  beast::flat_buffer buffer;
  StringAnswer answer;
  beast::error_code failure;
  // Set once, before the connect, and not renewed: the ten seconds cover connect, write and read
  // together. Beast applies this limit to asynchronous operations, which is why the exchange is
  // written with handlers.
  stream.expires_after(std::chrono::seconds(10));
  // Each handler starts the next step only when its own succeeded. On an error it stores the code
  // and starts nothing, so the context runs out of work and run() returns. The name lookup itself
  // is a blocking call made before the chain starts.
  stream.async_connect(tcp::resolver(ioc).resolve(hostport.substr(0, colon), hostport.substr(colon + 1)),
                       [&](beast::error_code ec, const tcp::endpoint&) {
                         if (ec) return void(failure = ec);
                         beast::http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
                           if (wec) return void(failure = wec);
                           beast::http::async_read(stream, buffer, answer,
                                                   [&](beast::error_code rec, std::size_t) { failure = rec; });
                         });
                       });
  ioc.run();
  // Thrown rather than returned, so a test cannot go on to compare the headers of an answer that
  // was never read.
  if (failure) throw std::runtime_error("request to the service failed: " + failure.message());
  return answer;
}

// The answer that `stream` brings within `wait`; nothing when none came whole.
std::optional<StringAnswer> answerWithin(beast::tcp_stream& stream, std::chrono::seconds wait) {
  stream.expires_after(wait);
  beast::flat_buffer buffer;
  StringAnswer res;
  beast::error_code ec;
  beast::http::read(stream, buffer, res, ec);
  if (ec) return std::nullopt;
  return res;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path game = dir / "game";
    test::writeText(game / "a.pak", "alpha");
    // The release has to be in the folder before a test asks for the latest version: the answers
    // of 200 expected for tolvenar depend on it.
    test::serviceTool({"publish", "--data", data.string(), "tolvenar", "1.0", game.string()});
    key = test::addServiceKey(data, "ops");
  }

  std::string lastLogLines() { return test::serviceLog(data); }

  // Must stay declared before the data path, whose initialiser uses it: members are initialised in
  // the order of their declaration.
  test::TempDir dir;
  fs::path data = dir / "data";
  std::string key;
};

// What a monitoring system scrapes from the metrics address, and what a load balancer asks: the
// counts move with the answers, label no key or address, and readiness follows the data folder.
TEST_F(ServiceTest, MetricsCountTheAnswersAndReadinessFollowsTheDataFolder) {
  test::ServiceProcess service(data, {"--metrics-listen", "127.0.0.1:0"});
  ASSERT_FALSE(service.metricsUrl().empty());
  const std::string latest = service.url() + "/orvo/updates/latest_version?target=tolvenar";
  EXPECT_EQ(request("GET", latest, {{"X-API-Key", key}}).status, 200);
  EXPECT_EQ(request("GET", latest, {{"X-API-Key", key}}).status, 200);
  EXPECT_EQ(request("GET", latest).status, 401);
  EXPECT_EQ(request("GET", service.url() + "/orvo/updates/files?target=tolvenar&path=a.pak",
                    {{"X-API-Key", key}})
                .body,
            "alpha");
  const std::string report =
      R"({"events": [{"kind": "session", "target": "tolvenar", "version": "1.0", "channel": "live", "outcome": "crash",
                      "signal": "SIGSEGV", "seconds": 5},
                     {"kind": "session", "target": "tolvenar", "version": "1.0", "channel": "live", "outcome": "clean",
                      "seconds": 5}]})";
  EXPECT_EQ(
      request("POST", service.url() + "/orvo/health/events", {{"X-API-Key", key}}, report).status,
      202);

  // An answer is counted once it has left whole, a moment after its client has read it.
  Answer scraped;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        scraped = request("GET", service.metricsUrl() + "/metrics");
        return scraped.body.find("\norvo_answers_in_progress 0\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << scraped.body;
  for (const char* line : {
           "orvo_requests_total{group=\"manifest\",code=\"200\"} 2\n",
           "orvo_requests_total{group=\"manifest\",code=\"401\"} 1\n",
           "orvo_requests_total{group=\"files\",code=\"200\"} 1\n",
           "orvo_request_duration_seconds_count{group=\"manifest\"} 3\n",
           "orvo_sent_bytes_total{group=\"files\"} 5\n",
           "orvo_manifest_offers_total{target=\"tolvenar\",channel=\"live\",version=\"1.0\"} 2\n",
           "orvo_rollout_percent{target=\"tolvenar\",channel=\"live\",version=\"1.0\"} 100\n",
           "orvo_rollout_paused{target=\"tolvenar\",channel=\"live\"} 0\n",
           "orvo_ready 1\n",
           "orvo_health_events_total{kind=\"session\",outcome=\"crash\"} 1\n",
           "orvo_health_events_total{kind=\"session\",outcome=\"clean\"} 1\n",
           "orvo_health_pauses_total 0\n",
           "orvo_releases{target=\"tolvenar\"} 1\n",
           "# TYPE orvo_request_duration_seconds histogram\n",
       }) {
    EXPECT_THAT(scraped.body, HasSubstr(line));
  }
  // Published a moment ago.
  std::smatch published;
  ASSERT_TRUE(std::regex_search(
      scraped.body, published,
      std::regex(R"(\norvo_last_publish_timestamp_seconds\{target="tolvenar"\} (\d+)\n)")))
      << scraped.body;
  EXPECT_LT(std::abs(std::stod(published[1]) - static_cast<double>(std::time(nullptr))), 600.0);
  EXPECT_THAT(scraped.body, ::testing::Not(HasSubstr(key)));
  EXPECT_THAT(scraped.body, ::testing::Not(HasSubstr("127.0.0.1")));
  // The metrics stay on their own address; the checks are on both.
  EXPECT_EQ(request("GET", service.url() + "/metrics", {{"X-API-Key", key}}).status, 404);
  for (const std::string& base : {service.url(), service.metricsUrl()}) {
    EXPECT_EQ(request("GET", base + "/healthz").body, "ok\n");
    EXPECT_EQ(request("GET", base + "/readyz").body, "ready\n");
  }

  // The data folder gone (a volume unmounted under it): not ready, saying why, until it is back.
  fs::rename(data, dir / "away");
  for (const std::string& base : {service.url(), service.metricsUrl()}) {
    const Answer refused = request("GET", base + "/readyz");
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("not ready: the data folder"));
    EXPECT_EQ(request("GET", base + "/healthz").status, 200) << "the process still answers";
  }
  fs::rename(dir / "away", data);
  EXPECT_EQ(request("GET", service.url() + "/readyz").status, 200);
}

// Debug lines (each release read, each heartbeat) only when the operator asks for them; requests
// are logged at info either way, and a higher level leaves them out too.
TEST_F(ServiceTest, TheLogLevelLeavesOutWhatIsBelowIt) {
  const struct {
    std::vector<std::string> options;
    bool requests;
    bool debug;
  } cases[] = {{{}, true, false},
               {{"--log-level", "debug"}, true, true},
               {{"--log-level", "warn"}, false, false}};
  for (const auto& c : cases) {
    fs::remove(data / "service.log");
    {
      test::ServiceProcess service(data, c.options);
      EXPECT_EQ(request("GET", service.url() + "/orvo/updates/latest_version?target=tolvenar",
                        {{"X-API-Key", key}})
                    .status,
                200);
    }
    const std::string log = test::settledLog(data / "service.log");
    EXPECT_EQ(log.find("\"message\":\"Request\"") != std::string::npos, c.requests) << log;
    EXPECT_EQ(log.find("\"level\":\"debug\"") != std::string::npos, c.debug) << log;
  }
}

TEST_F(ServiceTest, KeysAreCheckedAndNeverStoredOrLogged) {
  test::ServiceProcess service(data);
  const std::string latest = service.url() + "/orvo/updates/latest_version?target=tolvenar";
  // The wrong key differs from the right one in its last character alone: the first 63 are kept
  // and a final '0' becomes '1', anything else '0'. A check of the length or of a prefix would
  // therefore let it through.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"no key", {}, 401},
      {"empty key", {{"X-API-Key", ""}}, 401},
      {"wrong key", {{"X-API-Key", key.substr(0, 63) + (key.back() == '0' ? "1" : "0")}}, 401},
      {"right key", {{"X-API-Key", key}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request("GET", latest, c.headers).status, c.status);
    // The body is valid JSON but no crash report, so 400 shows that the request got past the key
    // check and was refused for its content. With a bad key the answer must be 401, whatever the
    // body holds.
    EXPECT_EQ(request("POST", service.url() + "/orvo/crashreport?target=tolvenar", c.headers, "{}").status,
              c.status == 200 ? 400 : 401);
    EXPECT_EQ(request("GET", service.url() + "/orvo/control/status", c.headers).status, c.status);
  }
  // A key added while the service runs works at once; a removed one stops working.
  std::string second = test::addServiceKey(data, "late");
  EXPECT_EQ(request("GET", latest, {{"X-API-Key", second}}).status, 200);
  test::serviceTool({"keys", "remove", "--data", data.string(), "late"});
  // The server has already accepted this key once, so a key list remembered from the earlier
  // request would show here as a 200.
  EXPECT_EQ(request("GET", latest, {{"X-API-Key", second}}).status, 401);

  EXPECT_THAT(test::readText(data / "keys.json"), ::testing::Not(HasSubstr(key)));
  // What is kept is the SHA-256 of the key in hex. The two checks belong together: the first alone
  // would also pass on a file that holds nothing about the key.
  EXPECT_THAT(test::readText(data / "keys.json"), HasSubstr(sha256Hex(key)));
  // Compared exactly: one more permission bit, such as reading by the group, fails the test.
  EXPECT_EQ(fs::status(data / "keys.json").permissions(), fs::perms(0600));
  // Checked after the requests above, since only then has the server had the key in its hands and
  // the chance to log it.
  EXPECT_THAT(lastLogLines(), ::testing::Not(HasSubstr(key)));
}

TEST_F(ServiceTest, BadRequestsGetATextAnswerNotACrash) {
  test::ServiceProcess service(data);
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-API-Key", key}};
  const std::string files = service.url() + "/orvo/updates/files?target=tolvenar&path=";
  struct Case {
    std::string url;
    long status;
    std::string body;
  } cases[] = {
      {files + "a.pak", 200, "alpha"},
      {files + "..%2Fkeys.json", 400, "path leaves the release: ../keys.json\n"},
      {files + "a%2F..%2F..%2Fb", 400, "path leaves the release: a/../../b\n"},
      {files + "%2Fetc%2Fpasswd", 400, "path leaves the release: /etc/passwd\n"},
      {files + "C%3A%5Cwin.ini", 400, "path leaves the release: C:\\win.ini\n"},
      {files + "..%5C..%5Cx", 400, "path leaves the release: ..\\..\\x\n"},
      // what the caller sent comes back without its control bytes
      {files + "no%0D%0ASet-Cookie:%20x%1B[2J", 404, "no such file in the release: no??Set-Cookie: x?[2J\n"},
      {service.url() + "/orvo/updates/files?target=a%0Ab&path=a", 400, "unknown target: a?b\n"},
      {files + "%zz", 400, "malformed query\n"},
      {service.url() + "/orvo/updates/files?target=../../etc&path=a", 400, "unknown target: ../../etc\n"},
      {service.url() + "/orvo/updates/files?path=a", 400, "missing query parameter: target\n"},
      {service.url() + "/orvo/updates/files?target=tolvenar", 400, "missing query parameter: path\n"},
      {service.url() + "/orvo/nothing", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = request("GET", c.url, auth);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Oversized headers and bodies are refused, and the service still answers afterwards.
  EXPECT_EQ(request("GET", files + "a.pak", {{"X-API-Key", key}, {"X-Filler", std::string(20000, 'x')}}).status, 431);
  EXPECT_EQ(request("POST", service.url() + "/orvo/control/start", {{"X-API-Key", key}}, std::string(100000, 'x')).status, 413);
  {
    // A chunked body names no length up front: the route's limit holds while it is read.
    const auto port =
        static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    const std::string head = "POST /orvo/control/start HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    boost::asio::write(stream.socket(), boost::asio::buffer(head));
    const std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    boost::system::error_code ignored;
    for (int i = 0; i < 128 && !ignored; ++i)
      boost::asio::write(stream.socket(), boost::asio::buffer(piece), ignored);
    if (!ignored)
      boost::asio::write(stream.socket(), boost::asio::buffer(std::string("0\r\n\r\n")), ignored);
    auto res = answerWithin(stream, std::chrono::seconds(10));
    ASSERT_TRUE(res) << "no answer";
    EXPECT_EQ(res->result_int(), 413) << "an 8 MiB chunked body was read whole";
  }
  EXPECT_EQ(request("GET", files + "a.pak", auth).status, 200);
}

// Every published file has its chunk index, served by the file's SHA-256 behind the same key.
TEST_F(ServiceTest, ChunkIndexesAreServedByContentHashBehindTheKey) {
  test::ServiceProcess service(data);
  const std::string chunks = service.url() + "/orvo/updates/chunks?hash=";
  const std::string alpha = sha256Hex("alpha");
  // Separates a well-formed hash that no published file has (404) from text that is not a hash at
  // all (400): a path, a 64-character string whose last character G is no hex digit, or no
  // parameter. The row without a key asks for an index that exists, so its 401 can only come from
  // the missing key.
  struct Case {
    std::string url;
    bool with_key;
    long status;
  } cases[] = {
      {chunks + alpha, true, 200},
      {chunks + alpha, false, 401},
      {chunks + std::string(64, '0'), true, 404},
      {chunks + "../../keys.json", true, 400},
      {chunks + alpha.substr(0, 63) + "G", true, 400},
      {service.url() + "/orvo/updates/chunks", true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = request("GET", c.url, c.with_key ? std::vector<std::pair<std::string, std::string>>{{"X-API-Key", key}}
                                              : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) continue;
    // The 5 is the length of "alpha". A file that small makes a single chunk, which is the whole
    // file, so the one digest in the index must equal the SHA-256 of the file.
    auto index = chunks::decodeIndex(a.body, 5);
    ASSERT_TRUE(index) << index.error().text();
    ASSERT_EQ(index->size(), 1u);
    // Hashed again here because the index is compared in the form digest() returns, not as the hex
    // text that the URL carries.
    EXPECT_EQ(index->front().digest, [] {
      Sha256 h;
      h.update("alpha");
      return h.digest();
    }());
  }
}

// A crash report's body may be 32 MiB: a caller without a valid key is answered from the header,
// before any of it is taken, and every answer tells browsers not to guess its type.
// Resident memory of a process, in KiB.
long residentKib(int pid) {
  std::istringstream status(test::readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(ServiceTest, EveryRouteRefusesABodyItsKeyMayNotSendBeforeReadingIt) {
  test::ServiceProcess service(data);
  const std::string player =
      test::serviceTool({"keys", "add", "--data", data.string(), "player", "--scope", "updates"})
          .substr(0, 64);
  const std::string as_player = "X-API-Key: " + player + "\r\n";
  const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
  struct Case {
    const char* route;
    std::string key_header;
    int status;
    const char* body_start;  // of the answer
  } cases[] = {
      {"/orvo/crashreport?target=tolvenar", "", 401, "missing or invalid API key"},
      {"/orvo/crashreport?target=tolvenar", "X-API-Key: wrong\r\n", 401,
       "missing or invalid API key"},
      {"/orvo/control/start", "", 401, "{\"message\":\"missing or invalid API key\"}"},
      {"/orvo/updates/files?target=tolvenar&path=a.pak", "", 401, "missing or invalid API key"},
      {"/orvo/nowhere", "X-API-Key: wrong\r\n", 401, "missing or invalid API key"},
      // Every player holds a valid key: one without the publish scope is refused as early.
      {"/orvo/releases/publish?target=tolvenar", as_player, 403,
       "{\"message\":\"this API key may not publish releases\"}"},
      {"/orvo/releases/missing?target=tolvenar", as_player, 403,
       "{\"message\":\"this API key may not publish releases\"}"},
      {"/orvo/control/start", as_player, 403, "{\"message\":"},
  };
  const long before = residentKib(service.pid());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.key_header);
    // Sixteen at once, each announcing 64 MiB: were any read, the service would hold a gibibyte.
    boost::asio::io_context ioc;
    std::vector<beast::tcp_stream> streams;
    for (int i = 0; i < 16; ++i) {
      auto& stream = streams.emplace_back(ioc);
      stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      const std::string head = "POST " + std::string(c.route) + " HTTP/1.1\r\nHost: x\r\n" +
                               c.key_header +
                               "Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n";
      boost::asio::write(stream.socket(), boost::asio::buffer(head));
      // Some of the body follows, as a client that does not wait for an answer sends it.
      const std::string part(256 * 1024, 'x');
      boost::system::error_code ignored;
      boost::asio::write(stream.socket(), boost::asio::buffer(part), ignored);
    }
    for (auto& stream : streams) {
      // The answer must come without the rest of the body, long before the read limit.
      auto res = answerWithin(stream, std::chrono::seconds(10));
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(res->result_int(), c.status);
      EXPECT_THAT(res->body(), ::testing::StartsWith(c.body_start));
      EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
    }
  }
  EXPECT_LT(residentKib(service.pid()) - before, 64 * 1024);
  auto files = request("GET", service.url() + "/orvo/updates/files?target=tolvenar&path=a.pak", {{"X-API-Key", key}});
  EXPECT_EQ(files.body, "alpha");
}

// CPU time a process has used so far, in clock ticks.
long cpuTicks(int pid) {
  // Adds up fields 14 and 15 of the process's stat line. Fields are split at white space, so the
  // count holds as long as the program name, which is field 2, contains no space. A text that ends
  // early gives the sum so far, 0 for an empty one.
  std::istringstream stat(test::readText("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // user and system time
  }
  return ticks;
}

// A listening socket with waiting connections stays ready while accept fails for lack of
// descriptors, so a loop that simply tried again would use a whole core. The test brings the
// server into that state, measures its CPU time, then frees the descriptors and expects normal
// service.
TEST_F(ServiceTest, OutOfDescriptorsTheServicePausesAndThenServesAgain) {
  test::ServiceProcess service(data);
  // Lowers the limit on the running process, soft and hard alike, so the server starts up under
  // its usual limit and meets the shortage only when connections arrive.
  auto limited = test::runProcess(
      {.args = {"/usr/bin/prlimit", "--pid", std::to_string(service.pid()), "--nofile=48:48"}});
  ASSERT_EQ(limited.exit_code, 0) << limited.err;
  const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
  boost::asio::io_context ioc;
  // A hundred connections against 48 descriptors, some of which the server needs for itself. The
  // connects succeed even when the server cannot accept, because the kernel completes them and
  // keeps them in the listen queue.
  std::vector<tcp::socket> held;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(ioc).connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Lets the server use up its descriptors before the measurement, so that the second that follows
  // covers the shortage and not the work of accepting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = cpuTicks(service.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = cpuTicks(service.pid()) - before;
  // Linux normally counts 100 ticks to the second, so 30 is about a third of one core. A single
  // spinning thread would come close to 100.
  EXPECT_LT(used, 30) << "the service spun for " << used << " ticks in one second";
  // Closing the held sockets is what gives the server its descriptors back; the request after it
  // could not be accepted otherwise.
  held.clear();
  EXPECT_EQ(request("GET", service.url() + "/orvo/updates/latest_version?target=tolvenar", {{"X-API-Key", key}}).status, 200);
  EXPECT_THAT(lastLogLines(), HasSubstr("Cannot accept connections now"));
}

// A connection to the service from a given loopback address (all of 127.0.0.0/8 is loopback).
tcp::socket connectFrom(boost::asio::io_context& ioc, const char* from, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  // Sets the address the server sees and counts the connection under; port 0 lets the system pick
  // a free one. This has to stand between open and connect, since connect would otherwise choose
  // the source address itself.
  socket.bind({boost::asio::ip::make_address(from), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// The status of the answer to `request` (written whole first) on `socket`, or 0 when none came
// within `wait` (the connection closed or still waiting).
int answerWithin(boost::asio::io_context& ioc, tcp::socket socket, const std::string& request,
                 std::chrono::milliseconds wait) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(wait);
  beast::error_code ec;
  boost::asio::write(stream.socket(), boost::asio::buffer(request), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::async_read(stream, buffer, res, [&](beast::error_code read_ec, std::size_t) { ec = read_ec; });
  ioc.restart();
  ioc.run();
  return ec ? 0 : res.result_int();
}

// The status of one keyed request on `socket`, as answerWithin.
int statusWithin(boost::asio::io_context& ioc, tcp::socket socket, const std::string& key,
                 std::chrono::milliseconds wait) {
  return answerWithin(
      ioc, std::move(socket),
      "GET /orvo/updates/latest_version?target=tolvenar HTTP/1.1\r\nHost: x\r\nX-API-Key: " + key +
          "\r\n\r\n",
      wait);
}

// A byte on each of the sockets every half second, as a client that trickles its request does,
// until stopped.
class Trickle {
 public:
  explicit Trickle(std::vector<tcp::socket>& sockets)
      : m_thread([this, &sockets] {
          while (!m_done) {
            for (auto& socket : sockets) {
              boost::system::error_code ignored;
              boost::asio::write(socket, boost::asio::buffer("x", 1), ignored);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        }) {}
  ~Trickle() { stop(); }
  void stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

TEST_F(ServiceTest, ConnectionsAreCappedPerClientAddressAndOverall) {
  test::ServiceProcess service(data, {"--max-connections", "6", "--max-connections-per-address",
                                      "3", "--metrics-listen", "127.0.0.1:0"});
  const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
  // The service's two threads accept side by side: a connection made later may be counted first.
  // What the test holds is counted before it goes on.
  const auto counted = [&](int open) {
    return test::waitUntil(
        [&] {
          return request("GET", service.metricsUrl() + "/metrics")
                     .body.find("\norvo_open_connections " + std::to_string(open) + "\n") !=
                 std::string::npos;
        },
        std::chrono::seconds(10));
  };
  boost::asio::io_context ioc;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(connectFrom(ioc, "127.0.0.1", port));
  ASSERT_TRUE(counted(3));
  // One address past its cap is closed at once; another address is served beside it.
  EXPECT_EQ(statusWithin(ioc, connectFrom(ioc, "127.0.0.1", port), key, std::chrono::seconds(5)), 0);
  EXPECT_EQ(statusWithin(ioc, connectFrom(ioc, "127.0.0.2", port), key, std::chrono::seconds(5)), 200);
  // At the overall cap a new connection waits, and is served once another one ends.
  for (int i = 0; i < 3; ++i) held.push_back(connectFrom(ioc, "127.0.0.3", port));
  ASSERT_TRUE(counted(6));
  tcp::socket waiting = connectFrom(ioc, "127.0.0.4", port);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held.front().close();
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(statusWithin(ioc, std::move(waiting), key, std::chrono::seconds(10)), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900)) << "served past the cap";
  release.join();
  const std::string log = lastLogLines();
  EXPECT_THAT(log, HasSubstr("Closing connections over the cap for one client address"));
  EXPECT_THAT(log, HasSubstr("At the connection cap, new connections wait until one ends"));
}

// Clients without a key that start long bodies, from as many addresses as there are connection
// slots, cannot keep a keyed client out: each is refused at its header, its body unread, and its
// slot is free again.
TEST_F(ServiceTest, TricklingKeylessBodiesCannotHoldTheConnectionSlots) {
  test::ServiceProcess service(data, {"--max-connections", "4", "--max-connections-per-address", "0"});
  const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
  boost::asio::io_context ioc;
  std::vector<tcp::socket> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    slow.push_back(connectFrom(ioc, from, port));
  }
  // All four slots are taken before any answer: a service that waited for these bodies would
  // answer none of them (99,999 bytes never come) and keep the keyed client out.
  const std::string head =
      "POST /orvo/control/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
  for (auto& socket : slow) {
    EXPECT_EQ(answerWithin(ioc, std::move(socket), head, std::chrono::seconds(10)), 401);
  }
  EXPECT_EQ(statusWithin(ioc, connectFrom(ioc, "127.0.0.6", port), key, std::chrono::seconds(15)),
            200);
}

// Forty client addresses that trickle their request headers, two connections each, cannot hold
// every slot: past its share of connections reading a header, an address has the rest closed. A
// connection that sends no byte at all is closed at the first-byte deadline, long before the
// header's.
TEST_F(ServiceTest, TrickledHeadersFromManyAddressesCannotHoldTheConnectionSlots) {
  test::ServiceProcess service(data, {"--max-connections", "64"});
  const auto port =
      static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
  boost::asio::io_context ioc;
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 40; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 2);
    for (int j = 0; j < 2; ++j) {
      slow.push_back(connectFrom(ioc, from.c_str(), port));
      const std::string head = "GET /orvo/updates/latest_version?target=tolvenar HTTP/1.1\r\nHo";
      boost::asio::write(slow.back(), boost::asio::buffer(head));
    }
  }
  Trickle trickle(slow);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(statusWithin(ioc, connectFrom(ioc, "127.0.0.6", port), key, std::chrono::seconds(15)), 200);
  trickle.stop();
  EXPECT_THAT(
      lastLogLines(),
      HasSubstr("Closing connections of one client address that hold back their request headers"));

  tcp::socket idle = connectFrom(ioc, "127.0.0.7", port);
  const auto opened = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(20))
      << "held until the header deadline";
}

TEST_F(ServiceTest, CrashReportIsStoredAsSentAndReadable) {
  test::ServiceProcess service(data);
  const std::string body =
      R"({"platform":"amd64","os":"linux","target":"tolvenar","version":"0.1.0-1","date":"2026-01-01 00:00:00 +0000 UTC m=+1.000000000","log":"\u003cboom\u003e \u0026 \"quotes\"\nline 2\n"})";
  auto a = request("POST", service.url() + "/orvo/crashreport?arch=x86_64&os=linux&target=tolvenar",
                   {{"X-API-Key", key}, {"Content-Type", "application/json"}}, body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body)["status"], "stored");
  // Opens the database from the test while the server is still running, so the report must be
  // readable by a second process as soon as the answer has named its id.
  auto store = SqliteCrashStore::open(data / "crashreports.db").value();
  auto stored = store->get(nlohmann::json::parse(a.body)["id"].get<std::int64_t>()).value();
  // The parsed report has the escapes resolved. The architecture checked below comes from the
  // query, as the body does not contain it, and the key's name from the key that sent the report.
  EXPECT_EQ(stored.report.log, "<boom> & \"quotes\"\nline 2\n");
  EXPECT_EQ(stored.report.platform, "amd64");
  EXPECT_EQ(stored.arch, "x86_64");
  EXPECT_EQ(stored.key_name, "ops");
  // The tool prints the body as it arrived, escapes included, plus a line end: the original text
  // is kept beside the parsed fields.
  EXPECT_EQ(test::serviceTool({"crashes", "show", "--data", data.string(), std::to_string(stored.id)}),
            std::string(body) + "\n");
  EXPECT_EQ(request("POST", service.url() + "/orvo/crashreport", {{"X-API-Key", key}}, "not json").status, 400);
}

// The output stream, as a page opens it: the page's origin, and the key as a subprotocol when
// there is one (a page that has none offers no subprotocol either).
struct StreamClient {
  // Declared before the stream that is built on it, so it is also destroyed after it.
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  // One asynchronous step, failed after ten seconds.
  template <class Start>
  beast::error_code step(Start start) {
    // The last argument is what happens at the deadline: closing the socket makes the pending
    // operation end with an error, so its handler still runs and the step can return.
    return test::runWithin(ioc, std::chrono::seconds(10), start, [&] {
      beast::error_code ignored;
      ws.next_layer().close(ignored);
    });
  }

  // Returns errors instead of throwing because a refused handshake is a result some callers
  // expect. An empty key means that none is offered.
  beast::error_code open(const std::string& url, const std::string& origin, const std::string& key) {
    const std::string hostport = url.substr(url.find("//") + 2);
    const auto colon = hostport.rfind(':');
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto results = resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1), ec);
    boost::asio::connect(ws.next_layer(), results, ec);
    if (ec) return ec;
    std::string protocols;
    if (!key.empty()) {
      // The length libsodium gives includes the terminating zero, so the text is later taken
      // through c_str() to drop it: a key of 64 characters needs 87 bytes and yields 86. The
      // URL-safe variant without padding is used because '/' and '=' may not appear in a
      // subprotocol name.
      std::string b64(sodium_base64_encoded_len(key.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
      sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
      // A page cannot add headers of its own to a WebSocket, so the key travels as a second name
      // in the list of subprotocols.
      protocols = "orvo.v1, orvo.key." + std::string(b64.c_str());
    }
    // Captures by value because the stream keeps this function as an option after open() has
    // returned. It is called when the handshake request is built, so it must be set before the
    // handshake.
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      req.set(beast::http::field::origin, origin);
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type res;
    ec = step([&](auto handler) { ws.async_handshake(res, hostport, "/orvo/control/output", handler); });
    // The server must pick the plain protocol name and not send the key's entry back, and must
    // name none when none was offered. Anything else is turned into an error, as a browser would
    // fail such a connection.
    if (!ec && res[beast::http::field::sec_websocket_protocol] != (protocols.empty() ? "" : "orvo.v1")) {
      return beast::error_code(boost::asio::error::invalid_argument);
    }
    return ec;
  }

  // The next message: its text and whether it was binary; an error when none comes.
  std::pair<std::string, bool> next(beast::error_code& ec) {
    // One read delivers one whole message. The text and the binary flag mean something only when
    // the error is clear, so look at that first.
    beast::flat_buffer buffer;
    ec = step([&](auto handler) { ws.async_read(buffer, handler); });
    return {beast::buffers_to_string(buffer.data()), !ws.got_text()};
  }

  // The next message; a missing one ends the test.
  std::pair<std::string, bool> next() {
    // For places where a message has to come. Where the server is expected to close the stream,
    // use the variant that hands back the error, since this one throws.
    beast::error_code ec;
    auto message = next(ec);
    if (ec) throw std::runtime_error("no message from the output stream: " + ec.message());
    return message;
  }

  void send(std::string_view binary) {
    // The step returns only after the write has ended, so the viewed bytes need to live no longer
    // than this call.
    ws.binary(true);
    if (step([&](auto handler) { ws.async_write(boost::asio::buffer(binary), handler); })) {
      throw std::runtime_error("cannot answer on the output stream");
    }
  }
};

TEST_F(ServiceTest, OutputStreamChecksOriginAndKeyThenCarriesStatusAndLines) {
  // The service ignores SIGPIPE for itself; were that passed on, `yes` would complain of a broken
  // pipe in the output instead of ending quietly.
  test::ServiceProcess service(
      data, {"--game-server-cmd",
             "yes | head -n 1 > /dev/null; echo first; echo second; printf partial; sleep 30",
             "--heartbeat", "1", "--log-level", "debug"});
  enum class Outcome { Refused, ClosedForTheKey, Streams };
  struct Case {
    const char* name;
    std::string origin;
    std::string key;
    Outcome outcome;
  } cases[] = {
      {"foreign origin", "https://evil.example", key, Outcome::Refused},
      {"no key", "orvo://app", "", Outcome::ClosedForTheKey},
      {"wrong key", "orvo://app", "nope", Outcome::ClosedForTheKey},
      {"window origin", "orvo://app", key, Outcome::Streams},
      {"browser shell origin", "http://127.0.0.1:4321", key, Outcome::Streams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient client;
    beast::error_code ec = client.open(service.url(), c.origin, c.key);
    if (c.outcome == Outcome::Refused) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    auto [first, binary] = client.next(ec);
    if (c.outcome == Outcome::ClosedForTheKey) {
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(client.ws.reason().code, 4401);
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(first, R"({"status":"stopped","type":"status"})");
    }
  }

  StreamClient client;
  ASSERT_FALSE(client.open(service.url(), "orvo://app", key));
  EXPECT_EQ(client.next().first, R"({"status":"stopped","type":"status"})");
  auto start = request("POST", service.url() + "/orvo/control/start", {{"X-API-Key", key}, {"Origin", "orvo://app"}});
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, R"({"message":"Server started"})");
  std::vector<std::string> texts;
  bool heartbeat = false;
  while (texts.size() < 3 || !heartbeat) {
    auto [message, binary] = client.next();
    if (binary) {
      heartbeat = true;
      client.send("");
    } else {
      texts.push_back(message);
    }
  }
  EXPECT_THAT(texts, ::testing::ElementsAre(R"({"status":"running","type":"status"})",
                                            R"({"message":"first\n","type":"log"})",
                                            R"({"message":"second\n","type":"log"})"));
  EXPECT_EQ(request("GET", service.url() + "/orvo/control/status", {{"X-API-Key", key}}).body, R"({"status":"running"})");
  EXPECT_EQ(request("POST", service.url() + "/orvo/control/start", {{"X-API-Key", key}}).body,
            R"({"message":"Server is already running"})");
  auto stop = request("POST", service.url() + "/orvo/control/stop", {{"X-API-Key", key}});
  EXPECT_EQ(stop.body, R"({"message":"Server stopped"})");
  // The unfinished last line comes out when the output ends.
  std::vector<std::string> tail;
  while (tail.size() < 2) {
    auto [message, binary] = client.next();
    if (!binary) tail.push_back(message);
  }
  EXPECT_THAT(tail, ::testing::ElementsAre(R"({"message":"partial","type":"log"})",
                                           R"({"status":"stopped","type":"status"})"));
  EXPECT_THAT(test::serviceLog(data), HasSubstr("\"message\":\"Heartbeat answered\""));
}

// The console's output stream holds a bounded backlog for each reader: one that stops reading
// skips ahead and is told so, and a server that never ends a line has it cut.
// Each key may do what its scopes say: a player's key (updates) fetches releases and sends crash
// reports but gets 403 with a message on the console's routes and stream; a console key the
// reverse; a key from before scopes existed (no "scopes" in keys.json) keeps every one.
TEST_F(ServiceTest, KeysDoOnlyWhatTheirScopesAllow) {
  const std::string player = test::serviceTool({"keys", "add", "--data", data.string(), "player", "--scope", "updates"}).substr(0, 64);
  const std::string console =
      test::serviceTool({"keys", "add", "--data", data.string(), "console", "--scope", "console"})
          .substr(0, 64);
  // The fixture's key, written back as an older service wrote it.
  auto keys = nlohmann::json::parse(test::readText(data / "keys.json"));
  for (auto& k : keys["keys"]) {
    if (k["hash"] == sha256Hex(key)) k.erase("scopes");
  }
  test::writeText(data / "keys.json", keys.dump());
  EXPECT_THAT(test::serviceTool({"keys", "list", "--data", data.string()}),
              ::testing::AllOf(HasSubstr("\tupdates\n"), HasSubstr("\tconsole\n"), HasSubstr("\tupdates,console,publish\n")));

  test::ServiceProcess service(data, {"--game-server-cmd", "sleep 30"});
  struct Case {
    const char* name;
    std::string key;
    long updates;  // the latest manifest
    long crash;    // a crash report (400: read, and its empty body refused)
    long console;  // the console's status
    int stream;    // the output stream: 0 streams, else the close code
  } cases[] = {
      {"player", player, 200, 400, 403, 4403},
      {"console", console, 403, 403, 200, 0},
      {"from before scopes", key, 200, 400, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> with_key = {{"X-API-Key", c.key}};
    EXPECT_EQ(request("GET", service.url() + "/orvo/updates/latest_version?target=tolvenar", with_key).status, c.updates);
    EXPECT_EQ(request("POST", service.url() + "/orvo/crashreport?target=tolvenar", with_key, "").status, c.crash);
    auto status = request("GET", service.url() + "/orvo/control/status", with_key);
    EXPECT_EQ(status.status, c.console);
    if (c.console == 403) {
      EXPECT_EQ(nlohmann::json::parse(status.body)["message"], "this API key may not use the server console");
    }
    StreamClient client;
    ASSERT_FALSE(client.open(service.url(), "orvo://app", c.key));
    beast::error_code ec;
    auto [first, binary] = client.next(ec);
    if (c.stream) {
      EXPECT_EQ(ec, websocket::error::closed);
      EXPECT_EQ(client.ws.reason().code, c.stream);
      EXPECT_EQ(client.ws.reason().reason, "this API key may not use the server console");
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_THAT(first, HasSubstr("\"type\":\"status\""));
    }
  }
  auto unknown = test::runProcess({.args = {ORVO_SERVICE_EXE, "keys", "add", "--data", data.string(), "x", "--scope", "everything"}});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unknown scope: everything"));
  // A name is one key's: "keys remove" of it must not take another's by surprise.
  auto again = test::runProcess(
      {.args = {ORVO_SERVICE_EXE, "keys", "add", "--data", data.string(), "player"}});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("a key named player exists already"));
}

TEST_F(ServiceTest, TheOutputStreamHoldsABoundedBacklogForEveryReader) {
  // Two ways to make the server hold ever more output: a reader that takes nothing while lines
  // pour in, and a command that prints only carriage returns, so its line never ends and can never
  // be passed on as finished. Each must end in a notice to the reader and not in growing memory.
  struct Case {
    const char* name;
    const char* command;
    bool stop_reading;
    const char* expected;
  } cases[] = {
      {"a reader that stops reading", "yes 'a line of the game server printed as fast as it can go'", true,
       "lines of output skipped: this connection could not keep up]"},
      {"a progress bar that never ends its line", "while :; do printf 'loading 42%%\\r'; done", false,
       "[rest of this line dropped]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASan's quarantine would otherwise hold hundreds of MiB of freed lines.
    test::ServiceProcess service(data, {"--game-server-cmd", c.command},
                                 {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
    StreamClient client;
    ASSERT_FALSE(client.open(service.url(), "orvo://app", key));
    (void)client.next();  // the status
    // Taken after the stream is open and its first message read, so the cost of the connection
    // itself is not counted as growth.
    const long before = service.rssKiB();
    EXPECT_EQ(request("POST", service.url() + "/orvo/control/start", {{"X-API-Key", key}}).status, 200);
    // Without anyone reading, the socket's buffers fill up first, and from then on the server has
    // to hold the output or drop it.
    if (c.stop_reading) std::this_thread::sleep_for(std::chrono::seconds(8));
    bool seen = false;
    // Bounds the search while messages keep coming. If they stop, next() throws after ten seconds,
    // so the loop ends in either case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long peak = 0;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      auto [message, binary] = client.next();
      seen = !binary && message.find(c.expected) != std::string::npos;
      peak = std::max(peak, service.rssKiB());
    }
    EXPECT_TRUE(seen);
    // Both readings are in KiB, so the limit is 48 MiB. The commands print without pause, which
    // would soon exceed it if everything were kept.
    EXPECT_LT(peak - before, 48 * 1024) << "KiB grown";
    EXPECT_EQ(request("POST", service.url() + "/orvo/control/stop", {{"X-API-Key", key}}).status, 200);
  }
}

TEST_F(ServiceTest, ControlAnswersAreReadableByTheLauncherPagesOnly) {
  test::ServiceProcess service(data, {"--allow-origin", "https://console.example"});
  net::HttpClient http;
  // Carries no key, as browsers send none with a preflight. It must therefore be answered before
  // the key check, or a page could not start the server at all.
  auto preflight = http.fetch({.method = "OPTIONS", .url = service.url() + "/orvo/control/start",
                               .headers = {{"Origin", "orvo://app"}, {"Access-Control-Request-Method", "POST"}}},
                              1024);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->first.status, 204);
  // The headers a browser reads, and the answer a page without the key gets: JSON it can show,
  // readable cross-origin.
  auto probe = [&](const std::string& origin, bool with_key) {
    // Uses the raw request because the simpler helper drops the headers of the answer. Without a
    // key the value is empty, and the header is then not sent.
    StringAnswer answer = rawRequest(service.url(), beast::http::verb::get, "/orvo/control/status",
                                     {{"Origin", origin}, {"X-API-Key", with_key ? key : ""}});
    // The header is copied into a string, since the lookup returns a view into the answer.
    return std::pair{std::string(answer[beast::http::field::access_control_allow_origin]), answer};
  };
  EXPECT_EQ(probe("orvo://app", true).first, "orvo://app");
  EXPECT_EQ(probe("http://localhost:5173", true).first, "http://localhost:5173");
  // An empty result means that the header is absent. The key is valid here, so it is the origin
  // that decides: the browser keeps the answer from the page.
  EXPECT_EQ(probe("https://evil.example", true).first, "");
  // An origin the operator allowed reads the answers and the output stream too.
  EXPECT_EQ(probe("https://console.example", true).first, "https://console.example");
  StreamClient allowed_stream;
  EXPECT_FALSE(allowed_stream.open(service.url(), "https://console.example", key));
  EXPECT_EQ(allowed_stream.next().first, R"({"status":"stopped","type":"status"})");
  auto [allowed, refused] = probe("http://127.0.0.1:4321", false);
  // The refusal names the origin as well. Without that the page would see a failed request and
  // could not show the message about the key.
  EXPECT_EQ(allowed, "http://127.0.0.1:4321");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(), R"({"message":"missing or invalid API key"})");
}

// Several answers on one kept-alive connection, over plain HTTP (where the kernel copies files) and
// over TLS: each answer must end exactly where its length says, and a HEAD answer carries no body,
// or the next answer on the connection is read from the wrong bytes. The large file spans several
// TLS records and send chunks.
TEST_F(ServiceTest, FileAnswersKeepTheirConnectionUsableOverPlainAndTls) {
  namespace http = beast::http;
  namespace ssl = boost::asio::ssl;
  const auto certs = test::makeTestCertificates(dir / "tls");
  // One request and the answer it must get. The defaults let a plain row stop after the length; an
  // empty length or content range means that the header must be absent, as the length is in the
  // 304 row.
  struct Exchange {
    http::verb method;
    std::string target;
    std::string body;
    std::string length;
    std::string range = {};
    int status = 200;
    std::string content_range = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  std::string large(300 * 1024, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block sent twice,
  // left out or shifted shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  test::writeText(dir / "large" / "level.pak", large);
  test::serviceTool({"publish", "--data", data.string(), "large", "1", (dir / "large").string()});
  const std::string file = "/orvo/updates/files?target=tolvenar&path=a.pak";
  const std::string large_file = "/orvo/updates/files?target=large&path=level.pak";
  const std::string latest = "/orvo/updates/latest_version?target=tolvenar";
  // The tag is the SHA-256 of the content in quotes, so the expected value can be worked out
  // without asking the server.
  const std::string alpha_tag = "\"" + sha256Hex("alpha") + "\"";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::vector<std::string> extra;
    if (tls) extra = {"--tls-cert", certs.cert.string(), "--tls-key", certs.key.string()};
    test::ServiceProcess service(data, extra);
    const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
    // Read from disk so that the answer is compared with the stored manifest byte for byte, and
    // its length is known for the HEAD row.
    const std::string manifest_text = test::readText(data / "targets/tolvenar/versions/1.0/manifest.json");
    // Range positions count from 0 and include their end. In the five bytes of "alpha", 1-3 is
    // "lph", -2 the last two, and 2-99 is cut to 2-4, while 5- starts past the end. Of the 307,200
    // bytes of the large file, 1000- leaves 306,200, the last at 307199.
    const Exchange exchanges[] = {
        {http::verb::head, file, "", "5"},
        {http::verb::get, file, "alpha", "5"},
        {http::verb::get, large_file, large, std::to_string(large.size())},
        {http::verb::head, large_file, "", std::to_string(large.size())},
        {http::verb::get, file, "alpha", "5"},
        {http::verb::head, latest, "", std::to_string(manifest_text.size())},
        {http::verb::get, latest, manifest_text, std::to_string(manifest_text.size())},
        // Resumed downloads ask for the rest of a file; what cannot be served as one part is
        // served whole, what starts beyond the end is refused.
        {http::verb::get, large_file, large.substr(1000), std::to_string(large.size() - 1000),
         "bytes=1000-", 206, "bytes 1000-307199/307200"},
        {http::verb::get, file, "lph", "3", "bytes=1-3", 206, "bytes 1-3/5"},
        {http::verb::get, file, "ha", "2", "bytes=-2", 206, "bytes 3-4/5"},
        {http::verb::get, file, "pha", "3", "bytes=2-99", 206, "bytes 2-4/5"},
        {http::verb::head, file, "", "3", "bytes=2-", 206, "bytes 2-4/5"},
        {http::verb::get, file, "range not satisfiable\n", "22", "bytes=5-", 416, "bytes */5"},
        {http::verb::get, file, "alpha", "5", "bytes=0-1,3-4", 200},
        {http::verb::get, file, "alpha", "5", "bytes=3-1", 200},
        {http::verb::get, file, "alpha", "5", "lines=1-2", 200},
        // A cache in front asks again with the tag it holds; a download names the file it wants,
        // and a resumed one the file it has the start of.
        {http::verb::get, file, "", "", "", 304, "", {{"If-None-Match", "\"0\", " + alpha_tag}}},
        {http::verb::get, file, "alpha", "5", "", 200, "", {{"If-None-Match", "\"0\""}}},
        {http::verb::get, file, "alpha", "5", "", 200, "", {{"If-Match", alpha_tag}}},
        {http::verb::get, file, "this file has changed: a new release is out\n", "44", "", 412, "",
         {{"If-Match", "\"" + std::string(64, '0') + "\""}}},
        {http::verb::get, file, "lph", "3", "bytes=1-3", 206, "bytes 1-3/5", {{"If-Range", alpha_tag}}},
        {http::verb::get, file, "alpha", "5", "bytes=1-3", 200, "", {{"If-Range", "\"0\""}}},
    };

    boost::asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    // Together with verify_peer this makes the handshake fail unless the server's certificate was
    // issued by the test's own authority.
    ctx.load_verify_file(certs.ca.string());
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> secure(ioc, ctx);
    beast::tcp_stream plain(ioc);
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    // Each step runs to its end or to a deadline: an answer whose length is wrong would otherwise
    // leave the read waiting for bytes that never come.
    auto step = [&](auto start) {
      // Both streams exist in both passes but only one is connected. The deadline closes the two
      // of them, so this helper need not know which is in use.
      return test::runWithin(ioc, std::chrono::seconds(10), start, [&] {
        beast::get_lowest_layer(secure).close();
        plain.close();
      });
    };
    if (tls) {
      ASSERT_FALSE(step([&](auto done) { beast::get_lowest_layer(secure).async_connect(endpoint, done); }));
      ASSERT_FALSE(step([&](auto done) { secure.async_handshake(ssl::stream_base::client, done); }));
    } else {
      ASSERT_FALSE(step([&](auto done) { plain.async_connect(endpoint, done); }));
    }
    // Lives as long as the connection, not as one exchange. A read may take in bytes beyond the
    // current answer; they have to be there for the next read, and for the check at the end that
    // none are left.
    beast::flat_buffer buffer;
    for (const auto& e : exchanges) {
      SCOPED_TRACE(std::string(http::to_string(e.method)) + " " + e.target);
      http::request<http::empty_body> req(e.method, e.target, 11);
      req.set(http::field::host, "127.0.0.1");
      req.set("X-API-Key", key);
      if (!e.range.empty()) req.set(http::field::range, e.range);
      for (const auto& [name, value] : e.headers) req.set(name, value);
      http::response_parser<http::string_body> parser;
      // The answer to a HEAD states the length the body would have. The parser cannot know the
      // method, so it must be told before the read; otherwise it would wait for bytes that are not
      // coming.
      parser.skip(e.method == http::verb::head);
      beast::error_code ec;
      if (tls) {
        ec = step([&](auto done) { http::async_write(secure, req, done); });
        if (!ec) ec = step([&](auto done) { http::async_read(secure, buffer, parser, done); });
      } else {
        ec = step([&](auto done) { http::async_write(plain, req, done); });
        if (!ec) ec = step([&](auto done) { http::async_read(plain, buffer, parser, done); });
      }
      // Ends the test at once, since after a failed exchange the position in the connection is
      // unknown and the later rows would prove nothing.
      ASSERT_FALSE(ec) << ec.message();
      auto res = parser.release();
      EXPECT_EQ(res.result_int(), e.status);
      EXPECT_EQ(res[http::field::content_range], e.content_range);
      EXPECT_EQ(res[http::field::content_length], e.length);
      EXPECT_EQ(res.body(), e.body);
      // Holds for the refusals too: 412 and 416 must leave the connection open for the row after
      // them.
      EXPECT_TRUE(res.keep_alive());
      // Leaves out 412 and 416, whose bodies are messages and not the file. "no-cache" lets a
      // cache keep the file but makes it ask again before using it, which is the request the 304
      // row sends.
      if (e.target == file && (e.status == 200 || e.status == 206 || e.status == 304)) {
        EXPECT_EQ(res[http::field::etag], alpha_tag);
        EXPECT_EQ(res[http::field::cache_control], "no-cache");
      }
    }
    // Nothing beyond the last answer arrived.
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST_F(ServiceTest, OneGibibyteFileIsServedWithFlatMemoryAndAbandonedDownloadsHarmNothing) {
  const test::LargeFilesTurn turn;
  const fs::path big = dir / "big";
  fs::create_directories(big);
  {
    // A sparse file: a gibibyte of content without a gibibyte written here.
    std::FILE* f = std::fopen((big / "world.pak").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), 1ll << 30), 0);
    std::fseek(f, (1ll << 30) - 5, SEEK_SET);
    std::fputs("tail!", f);
    std::fclose(f);
  }
  test::serviceTool({"publish", "--data", data.string(), "bigtarget", "1", big.string()});
  // Under AddressSanitizer freed blocks wait in a quarantine that would count as growth here.
  test::ServiceProcess service(data, {}, {"ASAN_OPTIONS=quarantine_size_mb=1:thread_local_quarantine_size_kb=64"});
  // Let the service settle, then take its peak as the baseline.
  EXPECT_EQ(request("GET", service.url() + "/orvo/updates/latest_version?target=bigtarget", {{"X-API-Key", key}}).status, 200);
  const long before = service.peakRssKiB();
  net::HttpClient http;
  std::int64_t received = 0;
  std::string tail;
  auto r = http.send({.url = service.url() + "/orvo/updates/files?target=bigtarget&path=world.pak",
                      .headers = {{"X-API-Key", key}}},
                     [&](long) -> net::BodySink {
                       return [&](std::string_view chunk) -> Result<void> {
                         received += static_cast<std::int64_t>(chunk.size());
                         tail = (tail + std::string(chunk)).substr(std::max<std::size_t>(tail.size() + chunk.size(), 5) - 5);
                         return {};
                       };
                     });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_error) << r->body_error->text();
  EXPECT_EQ(received, 1ll << 30);
  EXPECT_EQ(tail, "tail!");
  const long growth_mib = (service.peakRssKiB() - before) / 1024;
  EXPECT_LT(growth_mib, 32) << "the service's memory grew by " << growth_mib << " MiB";

  // Clients that reset their connection in the middle of the file leave the service serving.
  for (int i = 0; i < 3; ++i) {
    boost::asio::io_context ioc;
    tcp::socket socket(ioc);
    const auto port = static_cast<std::uint16_t>(std::stoi(service.url().substr(service.url().rfind(':') + 1)));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string req = "GET /orvo/updates/files?target=bigtarget&path=world.pak HTTP/1.1\r\nHost: x\r\nX-API-Key: " +
                            key + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(req));
    char some[4096];
    socket.read_some(boost::asio::buffer(some));
    socket.set_option(boost::asio::socket_base::linger(true, 0));
    socket.close();
  }
  EXPECT_EQ(request("GET", service.url() + "/orvo/updates/latest_version?target=bigtarget", {{"X-API-Key", key}}).status, 200);
}

}  // namespace
}  // namespace orvo::service
