/*
 * Drives the launcher's update client over real connections, first against a running service with
 * a published release, then against canned peers that send answers chosen by the test. The service
 * tests share one data folder and two service processes, set up once, while each case builds its
 * own Launcher in a fresh folder. The canned tests look at both sides: the exact requests that
 * arrive, and how the client takes errors, retries, size limits, redirects and reused connections.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/sha256.h"
#include "client/net/update_service.h"
#include "tests/support/canned_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo::net {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A launcher's settings and client, pointed at `server` with `key`.
struct Launcher : test::LayoutStore {
  // The address and key go into the settings text as they are, inside single quotes, so neither
  // may contain a quote.
  Launcher(const fs::path& root, const std::string& server, const std::string& key,
           HttpLimits limits = {})
      : LayoutStore(root, "server = '" + server + "'\nsecret-key = '" + key + "'\n"), http(limits) {
    // Both callbacks look in the maps at the time of the call, so a test can fill them after the
    // launcher is built. They hold `this`, so a Launcher has to stay where it was made.
    client = std::make_unique<UpdateServiceClient>(
        *store, http, Platform{"linux", "x86_64"},
        [this](const std::string& target) -> std::optional<std::string> {
          auto it = installed.find(target);
          // No entry and an empty entry differ: without one the request has no client_version at
          // all, while an entry of "" sends client_version= with nothing after it.
          if (it == installed.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& target) -> std::optional<std::string> {
          auto it = offered.find(target);
          if (it == offered.end()) return std::nullopt;
          return it->second;
        });
  }
  HttpClient http;
  std::map<std::string, std::string> installed;
  std::map<std::string, std::string> offered;  // the release being installed
  // Declared last and so destroyed first, while the HTTP client and the maps its callbacks read
  // still exist.
  std::unique_ptr<UpdateServiceClient> client;
};

class ClientAgainstServiceTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The release, the damaged target and the key are all in the data
  // folder before either service starts on it.
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    data = dir->path() / "data";
    const fs::path game = dir->path() / "game";
    test::writeText(game / "tolvenar.exe", "#!/bin/sh\necho hi\n");
    fs::permissions(game / "tolvenar.exe", fs::perms(0755));
    // Five mebibytes, large enough that a download has to reach the caller in more than one piece.
    test::writeText(game / "data" / "maps" / "big map.pak", std::string(5 << 20, 'm'));
    test::writeText(game / "empty.txt", "");
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.2.0", pathText(game)});
    // A target whose manifest is damaged on disk: the service answers 500.
    test::writeText(data / "targets" / "broken" / "versions" / "1" / "manifest.json", "{{");
    test::writeText(data / "targets" / "broken" / "latest", "1");
    key = test::addServiceKey(data, "tests");
    certs = new test::TestCertificates(test::makeTestCertificates(dir->path() / "tls"));
    // Both services work on the same data folder, one over plain HTTP and one over TLS, so the
    // same release and key hold for either.
    plain = new test::ServiceProcess(data);
    secure = new test::ServiceProcess(
        data, {"--tls-cert", pathText(certs->cert), "--tls-key", pathText(certs->key)});
  }
  // The services go before the folder they serve from.
  static void TearDownTestSuite() {
    delete plain;
    delete secure;
    delete certs;
    delete dir;
  }

  static inline test::TempDir* dir;
  static inline fs::path data;
  static inline std::string key;
  static inline test::TestCertificates* certs;
  static inline test::ServiceProcess* plain;
  static inline test::ServiceProcess* secure;
  // These two are ordinary members, so each test gets a new folder and an empty log, unlike the
  // static ones above.
  test::TempDir home;
  test::LogCapture logs;
};

TEST_F(ClientAgainstServiceTest, LatestManifestAnswersFromATable) {
  // Windows' TLS in this libcurl matches no IP address in a certificate: the name there.
  const std::string https = std::string(test::kWindows ? "https://localhost:" : "https://127.0.0.1:") +
                            secure->url().substr(secure->url().rfind(':') + 1);
  // The error is compared as a beginning only, because the text after "failed to send request: "
  // comes from the connection attempt and varies.
  struct Case {
    const char* name;
    std::string server;
    std::string key;
    std::string target;
    std::string error;  // empty: success
    bool trusted = true;
  } cases[] = {
      {"200 over HTTP", plain->url(), key, "tolvenar", ""},
      {"200 over HTTPS", https, key, "tolvenar", ""},
      {"untrusted certificate", https, key, "tolvenar", "failed to send request: ", false},
      {"400 unknown target", plain->url(), key, "nope", "bad request: unknown target: nope\n"},
      {"500 damaged release", plain->url(), key, "broken", "server error: release unreadable\n"},
      {"401 wrong key", plain->url(), "wrong", "tolvenar", "server returned status code 401"},
      {"401 empty key", plain->url(), "", "tolvenar", "server returned status code 401"},
      {"404 elsewhere", plain->url() + "/elsewhere", key, "tolvenar", "server returned status code 404"},
      {"nothing listening", "http://127.0.0.1:1", key, "tolvenar", "failed to send request: "},
      {"empty server", "", key, "tolvenar", "failed to send request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's TLS leaves the check of a certificate against the system's authorities to the
    // program; Windows itself refuses this one.
    if (!c.trusted && test::underWine()) continue;
    test::TempDir root;
    // The test authority's file is passed only in the trusted cases; without it the service's
    // certificate has to be refused.
    Launcher launcher(root.path(), c.server, c.key, {.ca_file = c.trusted ? pathText(certs->ca) : ""});
    auto v = launcher.client->getLatestVersionInfo(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(v->version, "1.2.0");
      // The three files come in path order, which the indexes below rely on: the map, then
      // empty.txt, then the program with the 0755 it was published with.
      ASSERT_EQ(v->files->size(), 3u);
      EXPECT_EQ(v->files->at(0).path, "data/maps/big map.pak");
      EXPECT_EQ(v->files->at(2).path, "tolvenar.exe");
      EXPECT_EQ(v->files->at(2).permissions, 0755u);
    } else {
      ASSERT_FALSE(v);
      EXPECT_THAT(v.error().text(), StartsWith(c.error));
      // An expected text ending in ": " promises a reason after it, so the message has to be
      // longer than that beginning.
      if (c.error.ends_with(": ")) {
        EXPECT_GT(v.error().text().size(), c.error.size());
      }
    }
  }
  auto fetching = logs.events();
  // The log covers all the cases, so it is enough that one event matches. The middle of the
  // address is skipped, and the beginning and end show the query's names in alphabetical order.
  EXPECT_TRUE(std::any_of(fetching.begin(), fetching.end(), [&](const auto& e) {
    const std::string m = e["message"].template get<std::string>();
    return m.starts_with("Fetching version info from: " + plain->url() + "/orvo/updates/latest_version?arch=x86_64&") &&
           m.ends_with("&os=linux&target=tolvenar");
  }));
  auto latest = logs.events();
  EXPECT_TRUE(std::any_of(latest.begin(), latest.end(), [](const auto& e) {
    return e["message"].template get<std::string>().starts_with("Latest version info: {1.2.0 [{data/maps/big map.pak ") &&
           e["target"] == "tolvenar";
  }));
}

// Taking the blob away changes the folder that the whole suite shares, and nothing puts it back.
// The manifest is fetched beforehand because it supplies the blob's digest and is what
// version.json is compared with later.
TEST_F(ClientAgainstServiceTest, FilesAnswersFromATable) {
  auto manifest = Launcher(home.path(), plain->url(), key).client->getLatestVersionInfo("tolvenar").value();
  // empty.txt's blob, where the service keeps content by its digest
  const std::string& empty_blob = manifest.files->at(1).checksum;
  // Content lies under the first two characters of its digest, so a digest starting with ab is at
  // blobs/ab/ab... The removal has to succeed, or the case for a missing blob would test nothing.
  ASSERT_TRUE(fs::remove(data / "blobs" / empty_blob.substr(0, 2) / empty_blob));
  struct Case {
    const char* name;
    std::string path;
    std::string content_digest;
    std::string error;
  } cases[] = {
      {"folders and a space", "data/maps/big map.pak", sha256Hex(std::string(5 << 20, 'm')), ""},
      {"version.json", "version.json", "", ""},
      {"traversal", "../keys.json", "", "bad request: path leaves the release: ../keys.json\n"},
      {"absolute", "/etc/passwd", "", "bad request: path leaves the release: /etc/passwd\n"},
      {"not in the release", "nothing.pak", "", "server returned status code 404"},
      {"500 missing blob", "empty.txt", "", "server returned status code 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    Launcher launcher(root.path(), plain->url(), key);
    Sha256 digest;
    std::string content;
    int chunks = 0;
    // The digest takes in every byte, while the kept text stops growing once it has reached 1 MiB.
    // That is plenty for version.json, the only content compared as text.
    auto r = launcher.client->downloadFile("tolvenar", c.path, [&](std::string_view chunk) -> Result<void> {
      ++chunks;
      digest.update(chunk);
      if (content.size() < 1024 * 1024) content.append(chunk.substr(0, 1024 * 1024));
      return {};
    });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      if (!c.content_digest.empty()) {
        EXPECT_EQ(digest.hexDigest(), c.content_digest);
        EXPECT_GT(chunks, 1) << "a large file arrives in pieces";
      } else {
        // version.json has no digest in the table; it has to parse to the same manifest that the
        // version check returned.
        EXPECT_EQ(models::parseVersionInfo(content).value(), manifest);
      }
    } else {
      ASSERT_FALSE(r);
      // File errors are compared in full here, including the line break that the service's own
      // messages end with.
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The peer answers every request with an empty 200, so what matters is the order and wording of
// what it received. The addresses are compared from the start, which also fixes the order of the
// parameters.
TEST(ClientRequestFormTest, AddressQueryAndHeaderAreExact) {
  test::CannedServer peer([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  test::TempDir root;
  // The slash added to the address is kept, which is why the expected paths begin with two. The
  // empty key still sends its header, with no value.
  Launcher launcher(root.path(), peer.url() + "/", "");
  launcher.installed["tolvenar"] = "";
  launcher.installed["orvo-updater-client"] = "0.1.0-1";
  // The path is encoded character by character: the backslash becomes %5C, the slash %2F, the
  // space + and the ampersand %26. An unencoded ampersand would end the parameter early.
  auto empty = launcher.client->downloadFile("tolvenar", "data\\maps/a b&c.pak");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "") << "an empty 200 is an empty file";
  (void)launcher.client->getLatestVersionInfo("orvo-updater-client");
  (void)launcher.client->getLatestVersionInfo("unknown");
  // Set to a channel, fetching the files of the release it was offered.
  config::DownloadSettings settings;
  // From here on the requests carry channel=beta. The offered release adds version=2.0, but only
  // to the file request.
  settings.channel = "beta";
  ASSERT_TRUE(launcher.store->SaveDownloadSettings(settings));
  launcher.offered["tolvenar"] = "2.0";
  (void)launcher.client->downloadFile("tolvenar", "game.bin");
  (void)launcher.client->getLatestVersionInfo("tolvenar");
  const std::string id = launcher.store->InstallId();
  ASSERT_EQ(id.size(), 32u);
  // A file request counts once and a manifest check twice: 0 is the first file, 1 and 2 the
  // client's own check, 3 and 4 the unknown target, 5 the second file, 6 and 7 the check on the
  // channel.
  auto requests = peer.requests();
  // Each manifest check asks first for the channel's rollout (an answer that is none goes unused).
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_THAT(requests[0],
              StartsWith("GET //orvo/updates/files?arch=x86_64&client_version=&os=linux"
                         "&path=data%5Cmaps%2Fa+b%26c.pak&target=tolvenar HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nX-API-Key:\r\n"));
  EXPECT_THAT(requests[1],
              StartsWith("GET //orvo/updates/rollout?arch=x86_64&client_version=0.1.0-1&os=linux"
                         "&target=orvo-updater-client HTTP/1.1"));
  EXPECT_THAT(
      requests[2],
      StartsWith("GET //orvo/updates/latest_version?arch=x86_64&client_version=0.1.0-1&os=linux"
                 "&target=orvo-updater-client HTTP/1.1"));
  EXPECT_THAT(
      requests[4],
      StartsWith("GET //orvo/updates/latest_version?arch=x86_64&os=linux&target=unknown HTTP/1.1"));
  EXPECT_THAT(
      requests[5],
      StartsWith("GET //orvo/updates/files?arch=x86_64&channel=beta&client_version=&os=linux"
                 "&path=game.bin&target=tolvenar&version=2.0 HTTP/1.1"));
  // No version here although a release is on offer: a check asks for the latest one, not for the
  // one being installed.
  EXPECT_THAT(
      requests[7],
      StartsWith(
          "GET //orvo/updates/latest_version?arch=x86_64&channel=beta&client_version=&os=linux"
          "&target=tolvenar HTTP/1.1"));
  // The install's id never leaves the launcher.
  for (const auto& r : requests) EXPECT_THAT(r, Not(HasSubstr(id)));
  // The id is made once and kept.
  EXPECT_EQ(test::readText(launcher.store->settingsFolder() / "install-id"), id + "\n");
  // A second launcher on the same folder stands for a later start, and has to read the id from the
  // file rather than make another.
  Launcher again(root.path(), peer.url() + "/", "");
  EXPECT_EQ(again.store->InstallId(), id);
}

TEST(ClientRequestFormTest, AnswersTheServiceNeverGives) {
  struct Case {
    const char* name;
    std::string answer;
    bool latest;  // else a file request
    std::string error_start;
    // Zero means an ordinary download from the beginning, and any other value goes through
    // downloadFileFrom.
    std::uint64_t resume_at = 0;  // a file request continuing a partial download from here
  } cases[] = {
      {"200 that is not a manifest", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
       "[json.exception.parse_error"},
      {"500 for a file", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nboom", false,
       "server returned status code 500"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false,
       "failed to read response body: "},
      {"huge error body",
       "HTTP/1.1 400 Bad\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x'), false,
       "bad request: xxxx"},
      {"a manifest past 64 MiB",
       "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n" + std::string((64 << 20) + 1, ' '),
       true, "answer is larger than 64 MiB"},
      {"a resumed file's part from elsewhere",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-199/200\r\nContent-Length: "
       "200\r\n\r\n" +
           std::string(200, 'p'),
       false, "the service sent another part of a than asked for (bytes 0-199/200)", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer goes to every request, so a manifest case gets it for the rollout question
    // as well.
    test::CannedServer peer([&](const std::string&) { return c.answer; });
    test::TempDir root;
    Launcher launcher(root.path(), peer.url(), "k");
    Result<void> r;
    if (c.latest) {
      auto v = launcher.client->getLatestVersionInfo("tolvenar");
      // Only the error matters, so both kinds of request are brought down to one result type and
      // share the checks below.
      r = v ? Result<void>() : Result<void>(fail(v.error()));
    } else {
      const auto sink = [](std::string_view) -> Result<void> { return {}; };
      // In the resumed case the client asks from byte 100 but is given bytes 0-199. Appending
      // those to the partial file would spoil it, so the answer has to be refused although its
      // status is 206.
      r = c.resume_at == 0 ? launcher.client->downloadFile("tolvenar", "a", sink)
                           : launcher.client->downloadFileFrom(
                                 "tolvenar", "a", c.resume_at,
                                 [](std::uint64_t) -> Result<void> { return {}; }, sink);
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.error_start));
    // 64 KiB of the body, and the words around it.
    EXPECT_LE(r.error().text().size(), 65536u + 64) << "error bodies are bounded";
  }
}

// A service in trouble for a moment (503 with Retry-After) is asked again after the wait it names,
// twice at most; one that names no wait, or too long a one, fails the check at once.
TEST(ClientRequestFormTest, AServiceInTroubleForAMomentIsAskedAgain) {
  const std::string manifest = R"({"version":"1.0","files":[]})";
  const std::string manifest_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n\r\n" +
      manifest;
  const auto unavailable = [](const std::string& retry_after) {
    return "HTTP/1.1 503 Service Unavailable\r\n" + retry_after + "Content-Length: 5\r\n\r\nbusy\n";
  };
  const struct {
    const char* name;
    std::vector<std::string> answers;  // in turn; the last one again after them
    bool succeeds;
    // Counts the first request along with the repeats: a service that stays down is asked once and
    // then twice more, which makes 3.
    int requests;
  } cases[] = {
      {"back after a second", {unavailable("Retry-After: 1\r\n"), manifest_answer}, true, 2},
      {"down for good", {unavailable("Retry-After: 1\r\n")}, false, 3},
      {"no wait named", {unavailable(""), manifest_answer}, false, 1},
      {"too long a wait", {unavailable("Retry-After: 3600\r\n"), manifest_answer}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    // Atomic because the peer answers while this thread waits inside the client.
    std::atomic<int> requests{0};
    test::CannedServer peer([&](const std::string& request) {
      // The rollout question that precedes the check is answered 404 and left out of the count, so
      // the numbers in the table are manifest requests alone.
      if (request.find("/orvo/updates/latest_version") == std::string::npos) {
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      const auto n = static_cast<std::size_t>(requests++);
      // The index stops at the last answer: with a single answer in the list, the third request (n
      // = 2) still gets answer 0.
      return c.answers[std::min(n, c.answers.size() - 1)];
    });
    test::TempDir root;
    Launcher launcher(root.path(), peer.url(), "k");
    auto v = launcher.client->getLatestVersionInfo("tolvenar");
    ASSERT_EQ(v.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(v.error().text(), "server returned status code 503");
    }
    EXPECT_EQ(requests.load(), c.requests);
    // One message for each repeat and none for the first request, so 3 requests leave 2 messages
    // and a check that fails at once leaves none.
    EXPECT_EQ(logs.withMessage("The update service is having trouble; trying again").size(),
              static_cast<std::size_t>(c.requests - 1));
  }
}

// An index larger than its file could need is refused as it passes the caller's bound, whatever
// the service says of its length.
TEST(ClientRequestFormTest, AChunkIndexPastItsBoundIsRefusedAsItArrives) {
  test::CannedServer peer([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8388608\r\n\r\n" + std::string(8 << 20, 'i');
  });
  test::TempDir root;
  Launcher launcher(root.path(), peer.url(), "k");
  // The bound is the caller's, here 1 MiB against a body of 8 MiB, and it is the number that the
  // error names.
  auto index = launcher.client->downloadChunkIndex(std::string(64, 'a'), 1 << 20);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(index.error().text(), "chunk index is larger than 1048576 bytes");
}

TEST(ClientRequestFormTest, StalledServiceEndsTheRequest) {
  test::CannedServer silent([](const std::string&) { return std::string(); });
  test::TempDir root;
  // With the stall limit at one second the test ends quickly. The peer's empty text holds no
  // status line, so there is no answer to read.
  Launcher launcher(root.path(), silent.url(), "k", {.stall = std::chrono::seconds(1)});
  auto v = launcher.client->getLatestVersionInfo("tolvenar");
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().text(), StartsWith("failed to send request: "));
}

TEST(ClientRequestFormTest, RedirectsKeepTheKeyOnlyOnTheSameHost) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  test::CannedServer other([&](const std::string&) { return ok; }, "127.0.0.2");
  const std::string other_url = other.url();
  // Filled in after the server has started, because its address isn't known before; the handler
  // holds it by reference and needs it only once requests come in.
  std::string self_url;
  test::CannedServer redirecting([&](const std::string& request) {
    if (request.starts_with("GET /moved")) return ok;
    // The requested path picks the target: "away" leads to the other host, anything else back to
    // this one.
    const std::string to = request.find("path=away") != std::string::npos ? other_url : self_url;
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "/moved\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  self_url = redirecting.url();
  test::TempDir root;
  Launcher launcher(root.path(), redirecting.url(), "the-key");
  EXPECT_EQ(launcher.client->downloadFile("tolvenar", "away").value(), "ok");
  EXPECT_EQ(launcher.client->downloadFile("tolvenar", "near").value(), "ok");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_THAT(other.requests()[0], ::testing::Not(HasSubstr("X-API-Key")));
  auto own = redirecting.requests();
  // Two original requests and the one redirected back: "away" is 0, "near" is 1 and /moved is 2.
  // The other host got its /moved separately.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_THAT(own[2], StartsWith("GET /moved"));
  EXPECT_THAT(own[2], HasSubstr("X-API-Key: the-key\r\n"));
}

// One client keeps its connection for request after request; where the peer closes each
// connection after its answer, unannounced, every request is still answered on a new one.
TEST(ClientConnectionsTest, RequestsGoOverTheConnectionTheLastOneLeftOpen) {
  // The answer doesn't say that the connection will close, so the client may try to reuse one that
  // the peer has already shut.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    bool peer_keeps;
    int connections;
  } cases[] = {{"a peer that keeps connections", true, 1},
               {"a peer that closes each one", false, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CannedServer peer([&](const std::string&) {
      // The marker at the front tells the canned server to keep the connection open; without it
      // the server closes after the answer.
      return c.peer_keeps ? std::string(test::CannedServer::kKeepAlive) + ok : ok;
    });
    // Made once, outside the loop, since the open connection belongs to the client; a new one for
    // each turn would never reuse any.
    HttpClient http;
    for (int i = 0; i < 20; ++i) {
      auto answer = http.fetch(
          {.url = peer.url() + "/orvo/updates/latest_version?n=" + std::to_string(i)}, 1024);
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
      EXPECT_EQ(answer->first.status, 200);
      EXPECT_EQ(answer->second, "ok");
    }
    // Twenty in both cases: a request that meets a closed connection has to be answered on a new
    // one without the peer seeing it twice.
    EXPECT_EQ(peer.requests().size(), 20u);
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

}  // namespace
}  // namespace orvo::net
