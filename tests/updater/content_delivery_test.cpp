// Release content fetched by its hash: compressed where it shrinks, from content hosts before the
// service, with the hosts that fail or lie left behind, and frames that would harm the player's
// machine refused before anything is installed.

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "base/path_text.h"
#include "base/sha256.h"
#include "client/net/http_client.h"
#include "models/packed_form.h"
#include "tests/support/canned_server.h"
#include "tests/support/player_engine.h"
#include "tests/support/process.h"
#include "tests/support/scale_out.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Text-like bytes that shrink the way game scripts and tables do: words from a small vocabulary
// in an order that never repeats.
std::string wordy(std::size_t size, std::uint32_t seed) {
  static const char* kWords[] = {"sword ", "shield ", "potion ", "dragon ", "castle ", "forest ", "quest ",
                                 "goblin ", "silver ", "ancient ", "tower ", "river ", "mage ", "scroll "};
  std::string out;
  out.reserve(size + 16);
  std::uint32_t x = seed;
  while (out.size() < size) out += kWords[((x = x * 1103515245 + 12345) >> 16) % 14];
  out.resize(size);
  return out;
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return out;
}

// The service's "Request" lines from `skip` on: path and range.
std::vector<std::pair<std::string, std::string>> requests(const fs::path& log, std::size_t skip = 0) {
  std::istringstream lines(test::settledLog(log));
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    if (n < skip || !line.starts_with("{")) continue;
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("message", "") != "Request") continue;
    out.emplace_back(e.value("path", "") + (e.contains("file") ? "?" + e.value("file", "") : ""), e.value("range", ""));
  }
  return out;
}

std::size_t lines(const fs::path& log) {
  std::istringstream in(test::settledLog(log));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// What the game folder holds, its version.json aside: what the release folder holds once installed.
std::map<std::string, std::string> gameFiles(const fs::path& game) {
  auto files = test::installed(game);
  files.erase("version.json");
  return files;
}

// The last "updateStatus" figures the page heard.
nlohmann::json lastStatus(const shell::FakeShell& shell) {
  nlohmann::json last;
  for (const auto& e : shell.events) {
    if (e.name == "updateStatus") last = e.payload;
  }
  return last;
}

// Adds `lines` to the player's settings and has the launcher read them again.
void addSettings(test::PlayerEngine& player, const std::string& lines) {
  test::writeText(player.layout.settings_file(), test::readText(player.layout.settings_file()) + lines);
  player.store = config::ConfigStore::create({.executable_dir = player.layout.exe_dir(),
                                              .settings_base = pathText(player.layout.base()),
                                              .protector = player.protector.get()});
  player.reopen();
}

class ContentDeliveryTest : public ::testing::Test {
 protected:
  void publish(const std::string& version) {
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", version, pathText(release)});
  }
  void serve(std::vector<std::string> extra = {"--content-delivery", "on"}) {
    service.reset();
    service = std::make_unique<test::ServiceProcess>(data, std::move(extra));
  }
  // The compressed form the service published for `file` of the release folder.
  models::PackedForm packedForm(const std::string& file) {
    const std::string digest = sha256Hex(test::readText(release / file));
    auto form = models::parsePackedForm(test::readText(data / "blobs" / digest.substr(0, 2) / (digest + ".packed")));
    EXPECT_TRUE(form);
    return form ? *form : models::PackedForm{};
  }

  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path release = dir.path() / "release";
  std::string key = test::addServiceKey(data, "player");
  std::unique_ptr<test::ServiceProcess> service;
};

// A full install and a delta update, both compressed: the files end byte for byte as published,
// the service sends content by hash (never by path), fewer bytes cross the network than are
// written, and the content is answered as any cache may keep for good.
TEST_F(ContentDeliveryTest, CompressedUpdatesInstallExactlyWithFewerBytesOnTheWire) {
  test::writeText(release / "tolvenar.exe", "#!/bin/sh\necho 1.0\n");
  test::writeText(release / "data" / "quests.tbl", wordy(3 << 20, 1));
  test::writeText(release / "data" / "music.ogg", noise(2 << 20, 2));  // compressed already
  publish("1.0");
  serve();
  test::PlayerEngine player(dir.path() / "launcher", service->url(), key, "");
  ASSERT_TRUE(test::succeeded(player.update()));
  EXPECT_TRUE(gameFiles(player.game) == test::installed(release));
  const auto full = lastStatus(player.shell);
  EXPECT_LT(full["bytesOnWire"].get<std::int64_t>() * 10, full["bytesFetched"].get<std::int64_t>() * 6)
      << full.dump();
  EXPECT_EQ(full["bytesDone"], full["bytesTotal"]);
  for (const auto& [path, range] : requests(data / "service.log")) {
    EXPECT_FALSE(path.starts_with("/orvo/updates/files") && !path.ends_with("?version.json")) << path;
  }
  const models::PackedForm quests = packedForm("data/quests.tbl");
  EXPECT_FALSE(quests.object.empty());
  const std::string music = sha256Hex(test::readText(release / "data/music.ogg"));
  EXPECT_EQ(test::readText(data / "blobs" / music.substr(0, 2) / (music + ".packed")), "")
      << "noise is fetched as it is";

  // A change in the middle of the table: the launcher rebuilds it from what it has, fetching
  // only the compressed frames of the chunks it lacks.
  std::string changed = test::readText(release / "data" / "quests.tbl");
  changed.replace(1 << 20, 5000, wordy(5000, 99));
  test::writeText(release / "data" / "quests.tbl", changed);
  publish("2.0");
  const std::size_t before = lines(data / "service.log");
  player.shell.events.clear();
  ASSERT_TRUE(test::succeeded(player.update()));
  EXPECT_EQ(player.version(), "2.0");
  EXPECT_TRUE(gameFiles(player.game) == test::installed(release));
  const auto delta = lastStatus(player.shell);
  EXPECT_GT(delta["bytesReused"].get<std::int64_t>(), 2 << 20) << delta.dump();
  EXPECT_LT(delta["bytesOnWire"].get<std::int64_t>(), 200000) << delta.dump();
  const std::string object = "/orvo/content/" + packedForm("data/quests.tbl").object;
  bool ranged = false;
  for (const auto& [path, range] : requests(data / "service.log", before)) ranged |= path == object && !range.empty();
  EXPECT_TRUE(ranged) << "the frames of the changed chunks come as a part of the compressed form";

  net::HttpClient http;
  std::map<std::string, std::string> headers;
  net::HttpRequest req{.url = service->url() + object};
  req.on_header = [&](std::string_view name, std::string_view value) { headers[std::string(name)] = value; };
  auto answer = http.fetch(req, 1 << 24);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.status, 200);
  EXPECT_EQ(sha256Hex(answer->second), object.substr(object.rfind('/') + 1));
  EXPECT_EQ(headers["Cache-Control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(headers["ETag"], "\"" + object.substr(object.rfind('/') + 1) + "\"");
}

// Frames that would decode past their chunk (a decompression bomb), frames cut short, and bytes
// that are no frame at all: the update is refused naming the damage, and nothing is installed.
TEST_F(ContentDeliveryTest, HostileFramesAreRefusedAndNothingIsInstalled) {
  test::writeText(release / "data" / "quests.tbl", wordy(1 << 20, 7));
  publish("1.0");
  const models::PackedForm form = packedForm("data/quests.tbl");
  ASSERT_GT(form.frames.size(), 2u);
  const fs::path object = data / "blobs" / form.object.substr(0, 2) / form.object;
  const std::string good = test::readText(object);
  const std::string digest = sha256Hex(test::readText(release / "data/quests.tbl"));
  const fs::path description = data / "blobs" / digest.substr(0, 2) / (digest + ".packed");
  const std::string good_description = test::readText(description);
  // A frame whose window is as small as ours, so that only its size gives it away.
  const auto frame = [](const std::string& plain) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 17);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    out.resize(ZSTD_compress2(cctx.get(), out.data(), out.size(), plain.data(), plain.size()));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(std::string& bytes, models::PackedForm& f)> spoil;
  };
  const std::vector<Case> cases = {
      {"a first frame that decodes to 64 MiB",
       [&](std::string& bytes, models::PackedForm& f) {
         const std::string bomb = frame(std::string(64 << 20, 'x'));
         bytes = bomb + bytes.substr(f.frames[0].stored);
         f.frames[0].stored = static_cast<std::uint32_t>(bomb.size());
       }},
      {"a first frame cut short",
       [&](std::string& bytes, models::PackedForm& f) {
         bytes.erase(f.frames[0].stored - 10, 10);
         f.frames[0].stored -= 10;
       }},
      {"a first frame of garbage", [&](std::string& bytes, models::PackedForm& f) {
         for (std::uint32_t i = 0; i < f.frames[0].stored; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    models::PackedForm spoiled = form;
    c.spoil(bytes, spoiled);
    test::writeText(object, bytes);
    test::writeText(description, models::packedFormJson(spoiled));
    serve();  // a service that has not read the release's content list yet
    test::TempDir launcher;
    test::PlayerEngine player(launcher.path(), service->url(), key, "");
    auto r = player.update();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("the compressed form of data/quests.tbl is damaged"));
    EXPECT_TRUE(test::installed(player.game).empty());
    EXPECT_EQ(player.version(), "");
  }
  test::writeText(object, good);
  test::writeText(description, good_description);
}

// Content hosts from the settings come first: one that is down and one that sends wrong bytes are
// left for the service, and the game ends byte-identical.
TEST_F(ContentDeliveryTest, ADeadOrLyingHostIsLeftForTheNext) {
  test::writeText(release / "data" / "quests.tbl", wordy(2 << 20, 3));
  test::writeText(release / "tolvenar.exe", "#!/bin/sh\necho 1.0\n");
  publish("1.0");
  serve();
  test::CannedServer liar([](const std::string&) {
    const std::string body = noise(300000, 5);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  std::string dead;
  {
    test::CannedServer closed([](const std::string&) { return std::string(); });
    dead = closed.url();
  }
  test::PlayerEngine player(dir.path() / "launcher", service->url(), key, "");
  addSettings(player, "content-hosts = ['" + dead + "', '" + liar.url() + "/']\n");
  ASSERT_TRUE(test::succeeded(player.update()));
  EXPECT_TRUE(gameFiles(player.game) == test::installed(release));
  EXPECT_FALSE(liar.requests().empty());
  // Its address was written with a slash at its end; the content path follows it all the same.
  for (const auto& request : liar.requests()) EXPECT_TRUE(request.starts_with("GET /orvo/content/")) << request;
  // Not asked again once it lied: one request for each of the files it was asked first for.
  EXPECT_LE(liar.requests().size(), 2u);
}

// With tokens on, content goes only to requests that carry a valid, unexpired one; the launcher
// gets it with the content list.
TEST_F(ContentDeliveryTest, TokensAreCheckedAtTheContentRoute) {
  test::writeText(release / "data" / "quests.tbl", wordy(1 << 20, 4));
  publish("1.0");
  test::writeText(dir.path() / "edge.key", "a key shared with the edge cache\n");
  serve({"--content-token-key-file", pathText(dir.path() / "edge.key")});
  test::PlayerEngine player(dir.path() / "launcher", service->url(), key, "");
  ASSERT_TRUE(test::succeeded(player.update()));
  EXPECT_TRUE(gameFiles(player.game) == test::installed(release));

  net::HttpClient http;
  const std::string digest = sha256Hex(test::readText(release / "data/quests.tbl"));
  const std::string url = service->url() + "/orvo/content/" + digest;
  auto list = http.fetch({.url = service->url() + "/orvo/updates/content?target=tolvenar", .headers = {{"X-API-Key", key}}},
                         1 << 24);
  ASSERT_TRUE(list);
  const std::string token = nlohmann::json::parse(list->second).value("token", "");
  ASSERT_FALSE(token.empty());
  std::string forged = token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::string expired = "1000-" + token.substr(token.find('-') + 1);
  for (const auto& [query, status] : std::vector<std::pair<std::string, long>>{
           {"", 403}, {"?token=" + token, 200}, {"?token=" + forged, 403}, {"?token=" + expired, 403}}) {
    SCOPED_TRACE(query);
    auto r = http.fetch({.url = url + query}, 1 << 24);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.status, status);
  }
}

// --answer-rate stands the service in for a link of that speed: two answers at once share it, and
// each arrives whole.
TEST_F(ContentDeliveryTest, TheAnswerRateIsSharedByTheAnswersBeingSent) {
  test::writeText(release / "a.pak", noise(300000, 1));
  test::writeText(release / "b.pak", noise(300000, 2));
  publish("1.0");
  serve({"--answer-rate", "200000"});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> fetches;
  std::array<bool, 2> whole{};
  for (int i = 0; i < 2; ++i) {
    fetches.emplace_back([&, i] {
      const std::string content = test::readText(release / (i == 0 ? "a.pak" : "b.pak"));
      net::HttpClient http;
      auto r = http.fetch({.url = service->url() + "/orvo/content/" + sha256Hex(content)}, 1 << 20);
      whole[i] = r && r->second == content;
      if (!r) ADD_FAILURE() << r.error().text();
      else if (!whole[i]) ADD_FAILURE() << r->first.status << " " << r->second.size();
    });
  }
  for (auto& f : fetches) f.join();
  EXPECT_TRUE(whole[0] && whole[1]);
  // 600 KB at 200 KB/s, less the piece each answer hands over before it books it: not sooner than
  // about 2.3 s, whatever the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2200));
}

// Tokens that expire during an update: a host that refuses one is asked again with a fresh token
// from the service, and the update goes on.
TEST_F(ContentDeliveryTest, ATokenThatExpiresDuringTheUpdateIsRenewed) {
  for (int i = 0; i < 6; ++i) test::writeText(release / "data" / ("part" + std::to_string(i) + ".pak"), noise(200000, i));
  publish("1.0");
  test::writeText(dir.path() / "edge.key", "a key shared with the edge cache\n");
  serve({"--content-token-key-file", pathText(dir.path() / "edge.key"), "--content-token-lifetime", "1"});
  test::PlayerEngine player(dir.path() / "launcher", service->url(), key, "");
  // Slow enough that the files started last ask after the first token ran out.
  addSettings(player, "download-speed-limit = 200\n");
  ASSERT_TRUE(test::succeeded(player.update()));
  EXPECT_TRUE(gameFiles(player.game) == test::installed(release));
  int lists = 0;
  int refused = 0;
  std::istringstream log(test::serviceLog(data));
  for (std::string line; std::getline(log, line);) {
    lists += line.find("\"path\":\"/orvo/updates/content\"") != std::string::npos;
    refused += line.find("\"/orvo/content/") != std::string::npos && line.find("\"code\":403") != std::string::npos;
  }
  EXPECT_GT(refused, 0) << "the update outlasted no token";
  EXPECT_GT(lists, 1) << "no token was renewed";
  for (const auto& [path, range] : requests(data / "service.log")) {
    EXPECT_FALSE(path.starts_with("/orvo/updates/files") && !path.ends_with("?version.json")) << path;
  }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// Each content request that reached the instances behind the cache: (object, range) → times.
std::map<std::pair<std::string, std::string>, int> originContent(const fs::path& deployment) {
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const char* instance : {"instance-1.log", "instance-2.log"}) {
    for (const auto& [path, range] : requests(deployment / instance)) {
      if (path.starts_with("/orvo/content/")) ++seen[{path, range}];
    }
  }
  return seen;
}

// The scale-out example with its cache and content tokens: two launchers update the same signed
// release through it, and the instances send each piece of content once, none of it to the second
// launcher. A cache whose store is then damaged is caught by the hashes, and a third launcher gets
// the release byte for byte from the instances.
TEST(ContentThroughTheCache, EachObjectLeavesTheOriginOnceAndADamagedCacheIsCaught) {
  test::TempDir dir;
  const fs::path deployment = dir.path() / "deployment";
  test::ScaleOut scale_out(deployment);
  ASSERT_TRUE(scale_out.up({"--content-tokens"}));
  const auto line = [&](const char* file) { return scale_out.line(file); };
  const fs::path release = dir.path() / "release";
  test::writeText(release / "tolvenar.exe", "#!/bin/sh\necho 2.0\n");
  test::writeText(release / "data" / "quests.tbl", wordy(3 << 20, 11));
  test::writeText(release / "data" / "music.ogg", noise(3 << 20, 12));
  test::serviceTool({"publish", "--data", pathText(deployment / "blobs"), "--database", line("database"),
                     "--targets-key", pathText(deployment / "offline-keys" / "targets.key"), "tolvenar", "2.0",
                     pathText(release)});
  const std::string root = test::readText(deployment / "blobs" / "tuf" / "metadata" / "1.root.json");
  const auto player = [&](const char* name) {
    auto p = std::make_unique<test::PlayerEngine>(dir.path() / name, line("url"), line("key"), root);
    EXPECT_TRUE(test::succeeded(p->update()));
    EXPECT_EQ(p->version(), "2.0");
    EXPECT_TRUE(gameFiles(p->game) == test::installed(release));
    return p;
  };

  player("first");
  const auto after_first = originContent(deployment);
  EXPECT_FALSE(after_first.empty());
  for (const auto& [request, times] : after_first) {
    EXPECT_EQ(times, 1) << request.first << " " << request.second;
  }
  player("second");
  EXPECT_EQ(originContent(deployment), after_first) << "the second launcher took nothing from the instances";

  // Every object the cache keeps loses its last byte to another.
  int damaged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(deployment / "nginx" / "cache")) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = test::readText(entry.path());
    bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
    test::writeText(entry.path(), bytes);
    ++damaged;
  }
  EXPECT_GT(damaged, 0);
  player("third");
  EXPECT_NE(originContent(deployment), after_first) << "the third launcher went to the instances";
}

}  // namespace
}  // namespace orvo
