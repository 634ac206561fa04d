// Releases pushed from a build machine: only what the service lacks travels, a broken push goes
// on where it stopped, a damaged upload is refused, and a clean-up during a push takes nothing
// it needs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/path_text.h"
#include "base/sha256.h"
#include "client/net/http_client.h"
#include "tests/support/large_files.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// `size` bytes that no two seeds share and that compress poorly, as game data does.
void writeData(const fs::path& file, std::size_t size, std::uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t done = 0; done < size;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const std::size_t n = std::min(size - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Overwrites `length` bytes at `at` with bytes of their own.
void change(const fs::path& file, std::size_t at, std::size_t length) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(at));
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  io.write(bytes.data(), static_cast<std::streamsize>(length));
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "0.1", pathText(seedRelease())});
    const std::string key = test::serviceTool({"keys", "add", "--data", pathText(data), "build", "--scope", "publish"});
    test::writeText(key_file, key);
    player_key = test::serviceTool({"keys", "add", "--data", pathText(data), "player", "--scope", "updates"}).substr(0, 64);
  }
  fs::path seedRelease() {
    const fs::path folder = dir.path() / "seed";
    test::writeText(folder / "readme.txt", "seed\n");
    return folder;
  }
  test::ProcessResult push(const std::string& url, const std::string& version, const fs::path& folder,
                           const fs::path& key = {}) {
    return test::runProcess({.args = {ORVO_SERVICE_EXE, "push", "--to", url, "--key-file",
                                      pathText(key.empty() ? key_file : key), "tolvenar", version, pathText(folder)},
                             .timeout = std::chrono::seconds(600)});
  }
  // The uploads the service kept: how many, and their bytes, from its log.
  std::pair<std::size_t, std::int64_t> uploads() const {
    std::istringstream in(test::serviceLog(data));
    std::size_t n = 0;
    std::int64_t bytes = 0;
    for (std::string line; std::getline(in, line);) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_discarded() || e.value("message", "") != "Upload kept") continue;
      ++n;
      bytes += e.value("bytes", std::int64_t{0});
    }
    return {n, bytes};
  }
  // The manifest the service now offers, as the player's key gets it.
  nlohmann::json offered(const std::string& url) {
    net::HttpClient http;
    net::HttpRequest r{.url = url + "/orvo/updates/latest_version?target=tolvenar"};
    r.headers.emplace_back("X-API-Key", player_key);
    auto answer = http.fetch(r, 1 << 20);
    EXPECT_TRUE(answer);
    return answer ? nlohmann::json::parse(answer->second, nullptr, false) : nlohmann::json();
  }
  // Each file of the folder with its SHA-256, as a manifest names them.
  static std::map<std::string, std::string> hashes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) out[e.path().lexically_relative(folder).generic_string()] = *sha256File(e.path());
    }
    return out;
  }
  static std::map<std::string, std::string> hashes(const nlohmann::json& manifest) {
    std::map<std::string, std::string> out;
    for (const auto& f : manifest["files"]) out[f["path"]] = f["hash"];
    return out;
  }

  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path key_file = dir.path() / "build.key";
  std::string player_key;
};

// 1 GiB in 16 files, of which 1% changed in three places: the push uploads a few percent of it,
// and the service then serves the pushed release. A player's key may not push.
TEST_F(PushTest, AGibibyteWithOnePercentChangedUploadsOnlyAFewPercent) {
  const test::LargeFilesTurn turn;
  const fs::path one = dir.path() / "1.0";
  const fs::path two = dir.path() / "2.0";
  constexpr std::size_t kFile = 64 << 20;
  for (int i = 0; i < 16; ++i) writeData(one / ("data/part" + std::to_string(i) + ".pak"), kFile, 100 + i);
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(one)});
  fs::create_directories(two / "data");
  for (int i = 0; i < 16; ++i) {
    const std::string name = "data/part" + std::to_string(i) + ".pak";
    if (i % 5 == 0) {
      fs::copy_file(one / name, two / name);
      change(two / name, kFile / 3, 3'600'000);
    } else {
      fs::create_hard_link(one / name, two / name);
    }
  }
  // Each kept upload is a debug line, which uploads() counts.
  test::ServiceProcess service(data, {"--log-level", "debug"});
  auto refused = push(service.url(), "2.0", two, [&] {
    test::writeText(dir.path() / "player.key", player_key);
    return dir.path() / "player.key";
  }());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("this API key may not publish releases"));

  auto pushed = push(service.url(), "2.0", two);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  const auto [chunks, bytes] = uploads();
  const std::int64_t total = 16ll * kFile;
  EXPECT_GE(bytes, 4 * 3'600'000) << "the changed bytes travel";
  EXPECT_LE(bytes, total * 3 / 100) << chunks << " chunks";
  EXPECT_EQ(hashes(offered(service.url())), hashes(two));
  std::printf("[   INFO   ] pushed %lld of %lld bytes (%.2f%%) in %zu chunks\n", static_cast<long long>(bytes),
              static_cast<long long>(total), 100.0 * static_cast<double>(bytes) / static_cast<double>(total), chunks);
}

// What the service would refuse is asked before the folder is hashed: a version it has, a key that
// may not publish, an unsigned release for a service whose releases are signed. A push it takes
// says how it goes, a line per stage where standard error is no terminal.
TEST_F(PushTest, WhatTheServiceWouldRefuseIsRefusedBeforeAnythingIsHashed) {
  const fs::path folder = dir.path() / "next";
  writeData(folder / "data.pak", 2 << 20, 7);
  const fs::path signed_data = dir.path() / "signed";
  test::serviceTool({"tuf", "init", "--data", pathText(signed_data), "--keys-out",
                     pathText(dir.path() / "keys")});
  test::writeText(dir.path() / "signed.key",
                  test::serviceTool({"keys", "add", "--data", pathText(signed_data), "build",
                                     "--scope", "publish"}));
  test::writeText(dir.path() / "player.key", player_key);
  test::ServiceProcess service(data);
  test::ServiceProcess signed_service(signed_data);
  const struct {
    const char* name;
    std::string url;
    std::string version;
    fs::path key;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"a version it has", service.url(), "0.1", key_file,
       "the service answered 409: version 0.1 of tolvenar is already published"},
      {"a player's key", service.url(), "2.0", dir.path() / "player.key",
       "the service answered 403: this API key may not publish releases"},
      {"unsigned, for signed releases", signed_service.url(), "1.0", dir.path() / "signed.key",
       "the service answered 400: this service's releases are signed: push needs --targets-key "
       "FILE"},
      {"taken", service.url(), "2.0", key_file, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = push(c.url, c.version, folder, c.key);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr(c.refusal));
      EXPECT_THAT(r.err, Not(HasSubstr("hashing"))) << "refused before the folder was read";
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line :
         {"hashing 2.0 MiB...\n", "hashed 2.0 MiB in ", "uploading 2.0 MiB the service lacks\n",
          "uploaded 2.0 MiB in ", "published after "}) {
      EXPECT_THAT(r.err, HasSubstr(line));
    }
  }
}

// Many chunks in one request: each kept once its bytes are what its line names, and a body that
// says other than it holds is refused, with none of the chunks after the first that is wrong.
TEST_F(PushTest, ABatchOfChunksIsKeptOnlyAsItsLineNamesIt) {
  test::ServiceProcess service(data);
  net::HttpClient http;
  const std::string a(30000, 'a');
  const std::string b(20000, 'b');
  const auto line = [](std::vector<std::pair<std::string, std::size_t>> chunks) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [hash, size] : chunks) list.push_back({{"hash", hash}, {"size", size}});
    return nlohmann::json{{"chunks", list}}.dump() + "\n";
  };
  const std::string many = [&] {
    std::vector<std::pair<std::string, std::size_t>> chunks(257, {sha256Hex(a), a.size()});
    return line(chunks);
  }();
  const struct {
    const char* name;
    std::string body;
    long status;
    std::string says;
    std::vector<std::string> kept;
  } cases[] = {
      {"two chunks",
       line({{sha256Hex(a), a.size()}, {sha256Hex(b), b.size()}}) + a + b,
       200,
       "\"kept\":2",
       {a, b}},
      {"no line", a, 400, "a line naming its chunks", {}},
      {"the second damaged",
       line({{sha256Hex(a), a.size()}, {sha256Hex(b + "x"), b.size()}}) + a + b,
       400,
       "chunk 2: the upload's bytes do not have the SHA-256",
       {a}},
      {"shorter than named",
       line({{sha256Hex(a), a.size() + 1}}) + a,
       400,
       "chunk 1 is not in the body",
       {}},
      {"more than named",
       line({{sha256Hex(a), a.size()}}) + a + "z",
       400,
       "more than its chunks",
       {a}},
      {"too many", many, 400, "at most 256 chunks", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "uploads");
    net::HttpRequest r{.method = "POST", .url = service.url() + "/orvo/uploads", .body = c.body};
    r.headers.emplace_back("X-API-Key", test::readText(key_file).substr(0, 64));
    auto answer = http.fetch(r, 1 << 16);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.status, c.status) << answer->second;
    EXPECT_THAT(answer->second, HasSubstr(c.says));
    std::size_t stored = 0;
    if (fs::exists(data / "uploads")) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "uploads")) ++stored;
    }
    EXPECT_EQ(stored, c.kept.size());
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(data / "uploads" / sha256Hex(k)));
  }
}

// A push killed half-way uploads only the rest when run again; a clean-up meanwhile keeps the
// stored blobs the push builds on and its uploads, though the release they came from goes; an
// upload whose bytes are not the ones named, or larger than a chunk, is refused and not kept.
TEST_F(PushTest, AKilledPushGoesOnWhereItStoppedAndACleanUpMeanwhileTakesNothingItNeeds) {
  const fs::path old_release = dir.path() / "1.0";
  const fs::path next = dir.path() / "2.0";
  for (int i = 0; i < 4; ++i) writeData(old_release / ("part" + std::to_string(i) + ".pak"), 4 << 20, 200 + i);
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(old_release)});
  test::writeText(dir.path() / "1.5" / "readme.txt", "between\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.5", pathText(dir.path() / "1.5")});
  // 2.0 changes a stretch of each file of 1.0 and adds new ones: its files are built from 1.0's
  // chunks, which only 1.0 (soon cleaned up) names, and from uploads.
  fs::create_directories(next);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "part" + std::to_string(i) + ".pak";
    fs::copy_file(old_release / name, next / name);
    change(next / name, 1 << 20, 100'000);
  }
  for (int i = 0; i < 4; ++i) writeData(next / ("new" + std::to_string(i) + ".pak"), 4 << 20, 300 + i);
  // Made long ago, as far as the clean-up's grace is concerned.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  for (const auto& e : fs::recursive_directory_iterator(data / "blobs")) fs::last_write_time(e.path(), long_ago);
  fs::last_write_time(data / "targets" / "tolvenar" / "versions" / "1.0" / "manifest.json", long_ago - std::chrono::hours(1));

  // Far enough away, and one request at a time, that the push is still under way when killed.
  test::ServiceProcess service(data, {"--answer-delay-ms", "200", "--metrics-listen", "127.0.0.1:0",
                                      "--log-level", "debug"});
  {
    test::StartedProcess first({ORVO_SERVICE_EXE, "push", "--to", service.url(), "--key-file",
                                pathText(key_file), "--parallel", "1", "tolvenar", "2.0",
                                pathText(next)});
    ASSERT_TRUE(test::waitUntil([&] { return uploads().first >= 40; }, std::chrono::seconds(120)));
    first.kill();
  }
  // The uploads the killed push had under way are kept or dropped by the time the service has
  // no answer in progress; only then is what it holds known.
  net::HttpClient scraper;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto metrics = scraper.fetch({.url = service.metricsUrl() + "/metrics"}, 1 << 20);
        return metrics &&
               metrics->second.find("\norvo_answers_in_progress 0\n") != std::string::npos;
      },
      std::chrono::seconds(30)));
  auto cleaned = test::runProcess({.args = {ORVO_SERVICE_EXE, "gc", "--data", pathText(data), "--keep", "1"}});
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  EXPECT_THAT(cleaned.out, HasSubstr("removed 2 releases")) << "0.1 and 1.0 go";
  for (const auto& [name, digest] : hashes(old_release)) {
    EXPECT_TRUE(fs::exists(data / "blobs" / digest.substr(0, 2) / digest)) << "the push builds " << name << " on it";
  }

  const std::size_t cut_off = uploads().first;
  auto again = push(service.url(), "2.0", next);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const auto [all, all_bytes] = uploads();
  const std::size_t rest = all - cut_off;
  EXPECT_GT(rest, 0u);
  EXPECT_GE(cut_off, 40u);
  EXPECT_THAT(again.out, HasSubstr("uploaded " + std::to_string(rest) + " chunks")) << "only the rest";
  // Every chunk travelled once: the new files whole, a stretch of each changed one.
  EXPECT_LT(all_bytes, (16 << 20) + 4 * 700'000);
  EXPECT_GT(all_bytes, (16 << 20));
  EXPECT_EQ(hashes(offered(service.url())), hashes(next));

  // Uploads checked against the hash they are named by, and capped at a chunk.
  net::HttpClient http;
  const auto upload = [&](const std::string& name, const std::string& body) {
    net::HttpRequest r{.method = "POST", .url = service.url() + "/orvo/uploads/" + name, .body = body};
    r.headers.emplace_back("X-API-Key", test::readText(key_file).substr(0, 64));
    auto answer = http.fetch(r, 1 << 16);
    return answer ? std::make_pair(answer->first.status, answer->second) : std::make_pair(0L, std::string());
  };
  const std::string bytes(20000, 'a');
  const std::string wrong = sha256Hex(bytes + "b");
  auto damaged = upload(wrong, bytes);
  EXPECT_EQ(damaged.first, 400);
  EXPECT_THAT(damaged.second, HasSubstr("do not have the SHA-256"));
  EXPECT_FALSE(fs::exists(data / "uploads" / wrong));
  const std::string large(300 * 1024, 'c');
  auto too_large = upload(sha256Hex(large), large);
  EXPECT_NE(too_large.first, 200);
  EXPECT_FALSE(fs::exists(data / "uploads" / sha256Hex(large)));

  // An upload that no publish took waits a day, then goes with the clean-up.
  auto kept = upload(sha256Hex(bytes), bytes);
  EXPECT_EQ(kept.first, 200) << kept.second;
  const fs::path waiting = data / "uploads" / sha256Hex(bytes);
  ASSERT_TRUE(fs::exists(waiting));
  test::serviceTool({"gc", "--data", pathText(data)});
  EXPECT_TRUE(fs::exists(waiting));
  fs::last_write_time(waiting, fs::file_time_type::clock::now() - std::chrono::hours(25));
  test::serviceTool({"gc", "--data", pathText(data)});
  EXPECT_FALSE(fs::exists(waiting));

  // On a full disk the operator need not wait the day: --uploads takes those past the grace.
  ASSERT_EQ(upload(sha256Hex(bytes), bytes).first, 200);
  fs::last_write_time(waiting, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  test::serviceTool({"gc", "--data", pathText(data), "--grace", "0"});
  EXPECT_TRUE(fs::exists(waiting)) << "a day's wait without --uploads";
  test::serviceTool({"gc", "--data", pathText(data), "--grace", "300", "--uploads"});
  EXPECT_TRUE(fs::exists(waiting)) << "within the grace";
  test::serviceTool({"gc", "--data", pathText(data), "--grace", "60", "--uploads"});
  EXPECT_FALSE(fs::exists(waiting));
}

// A pushed release names its files' chunks, which the service looks for below its uploads folder:
// a name that is not a SHA-256 is refused before any is looked for, so a publish key learns
// nothing of other paths and cannot make the service read them.
TEST_F(PushTest, ChunkNamesThatAreNotSha256AreRefusedBeforeAnyIsLookedFor) {
  test::ServiceProcess service(data);
  std::string key = test::readText(key_file);
  key = key.substr(0, key.find_first_of("\r\n"));
  for (const std::string& chunk :
       std::vector<std::string>{"../keys.json", "../../../../etc/passwd", std::string(64, 'g')}) {
    SCOPED_TRACE(chunk);
    const nlohmann::json body = {
        {"target", "tolvenar"},
        {"version", "9.0"},
        {"files",
         {{{"path", "a.bin"}, {"size", 5}, {"hash", sha256Hex("alpha")}, {"chunks", {chunk}}}}}};
    net::HttpClient http;
    net::HttpRequest r{
        .method = "POST", .url = service.url() + "/orvo/releases/publish", .body = body.dump()};
    r.headers.emplace_back("X-API-Key", key);
    r.headers.emplace_back("Content-Type", "application/json");
    auto answer = http.fetch(r, 1 << 20);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->first.status, 400);
    EXPECT_THAT(answer->second, HasSubstr("a chunk of a.bin is not named by a SHA-256"));
  }
  EXPECT_EQ(offered(service.url())["version"], "0.1");
}

// The chunks of a pushed file are each checked by their own hash as they are put together; the
// file they make must then be the one its entry names, by size and by SHA-256, or nothing is
// published.
TEST_F(PushTest, APushedFileIsPublishedOnlyWhenItsChunksMakeTheFileNamed) {
  test::ServiceProcess service(data);
  std::string key = test::readText(key_file);
  key = key.substr(0, key.find_first_of("\r\n"));
  net::HttpClient http;
  const auto post = [&](const std::string& path, const std::string& body) {
    net::HttpRequest r{.method = "POST", .url = service.url() + path, .body = body};
    r.headers.emplace_back("X-API-Key", key);
    auto answer = http.fetch(r, 1 << 20);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? std::make_pair(answer->first.status, answer->second)
                  : std::make_pair(0L, std::string());
  };
  const std::string chunk = "alpha";
  ASSERT_EQ(post("/orvo/uploads/" + sha256Hex(chunk), chunk).first, 200);
  struct Case {
    const char* name;
    std::int64_t size;
    std::string hash;
  } cases[] = {
      {"another file's hash", 5, sha256Hex("bravo")},
      {"another size", 6, sha256Hex(chunk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json body = {{"target", "tolvenar"},
                                 {"version", "9.0"},
                                 {"files",
                                  {{{"path", "a.bin"},
                                    {"size", c.size},
                                    {"hash", c.hash},
                                    {"chunks", {sha256Hex(chunk)}}}}}};
    auto [status, text] = post("/orvo/releases/publish", body.dump());
    EXPECT_EQ(status, 400);
    EXPECT_THAT(text, HasSubstr("a.bin put together from its chunks is not the file named"));
  }
  EXPECT_EQ(offered(service.url())["version"], "0.1");
}

}  // namespace
}  // namespace orvo
