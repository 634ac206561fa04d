// What `releases diff` says an update costs is what a launcher then fetches, as the service's
// request log shows it.

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "client/shell/fake_shell.h"
#include "client/update/updater.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 3 MiB of varied bytes whose stretch at `at` is replaced by `change` bytes of its own.
std::string content(std::size_t at, std::size_t change, char mark) {
  // Both releases' files start from the same seed, so two calls give identical bytes outside the
  // marked stretch. That keeps the difference between two versions of a file exactly `change`
  // bytes.
  std::string b(3 << 20, '\0');
  std::uint32_t x = 12345;
  // The high byte of the state is taken because the low bits of such a generator repeat after a
  // short cycle.
  for (auto& c : b) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // With `change` at 0 nothing is marked. There is no bounds check, so `at + change` must stay
  // within 3 MiB.
  for (std::size_t i = 0; i < change; ++i) b[at + i] = mark;
  return b;
}

// The bytes the service sent for file requests from `skip` lines of its log on: a range's length,
// or the file's whole size (from the manifest the update installed).
std::int64_t fetchedBytes(const std::string& log, std::size_t skip, const std::map<std::string, std::int64_t>& sizes) {
  std::istringstream lines(log);
  std::int64_t total = 0;
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // `n` advances for skipped and non-JSON lines too, so `skip` has to be a count of raw log
    // lines, as `logged` below makes it.
    if (n < skip || !line.starts_with("{")) continue;
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || e.value("message", "") != "Request" || e.value("path", "") != "/orvo/updates/files") continue;
    const std::string file = e.value("file", "");
    // The diff's figure covers the release's own files and has no share for the manifest, so its
    // request is left out here too.
    if (file == "version.json") continue;
    const std::string range = e.value("range", "");
    if (range.empty()) {
      // A request without a range is a whole file. `at` throws for a file the manifest does not
      // list, so such a request can't slip by uncounted.
      total += sizes.at(file);
    } else {
      std::int64_t first = 0, last = 0;
      EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", reinterpret_cast<long long*>(&first),
                            reinterpret_cast<long long*>(&last)),
                2)
          << range;
      // Both ends of a range are inclusive: "bytes=100-199" is 199 - 100 + 1 = 100 bytes.
      total += last - first + 1;
    }
  }
  return total;
}

std::int64_t figure(const std::string& out, const std::string& label) {
  // The label must include everything up to the number, its trailing space too. Parsing then stops
  // at the first character that is not a digit.
  const auto at = out.find(label);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size()));
}

TEST(ReleaseDiff, TheBytesItNamesAreTheBytesALauncherFetches) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path one = dir.path() / "1.0";
  const fs::path two = dir.path() / "2.0";
  // No marked bytes here, against 20000 of them at 1 MiB in 2.0, so the two versions of big.pak
  // share the rest of their content.
  test::writeText(one / "big.pak", content(1 << 20, 0, 0));
  test::writeText(one / "small.txt", "small, version 1\n");
  // A file that is removed must show in the diff but add nothing to the download.
  test::writeText(one / "gone.pak", std::string(200000, 'g'));
  test::writeText(one / "same.txt", "unchanged\n");
  test::writeText(two / "big.pak", content(1 << 20, 20000, '#'));
  test::writeText(two / "small.txt", "small, version 2\n");
  test::writeText(two / "new.pak", std::string(100000, 'n'));
  test::writeText(two / "same.txt", "unchanged\n");
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(one)});
  test::serviceTool({"publish", "--data", pathText(data), "tolvenar", "2.0", pathText(two)});

  const std::string listed = test::serviceTool({"releases", "list", "--data", pathText(data), "tolvenar"});
  EXPECT_THAT(listed, HasSubstr("1.0\t"));
  EXPECT_THAT(listed, HasSubstr("\t4 files\t"));
  EXPECT_THAT(listed, ::testing::EndsWith("latest\n"));
  const std::string diff = test::serviceTool({"releases", "diff", "--data", pathText(data), "tolvenar", "1.0", "2.0"});
  EXPECT_THAT(diff, HasSubstr("+ new.pak\n~ big.pak\n~ small.txt\n- gone.pak\n1 added, 2 changed, 1 removed\n"));
  // 3145728 for big.pak, 100000 for new.pak and 17 for the new small.txt make 3245745. same.txt is
  // unchanged and costs nothing.
  EXPECT_EQ(figure(diff, "download, whole files: "), (3 << 20) + 100000 + 17);
  const std::int64_t with_reuse = figure(diff, "download, reusing chunks: ");
  // new.pak and small.txt take 100017 of this bound, which leaves just under 300000 bytes for the
  // chunks of big.pak.
  EXPECT_LT(with_reuse, 400000) << "a 20 KB change of a 3 MiB file costs a few chunks";

  const std::int64_t compressed_whole = figure(diff, "download by hash, compressed, whole files: ");
  const std::int64_t compressed = figure(diff, "download by hash, compressed, reusing chunks: ");
  // Uncompressed, the same files come to 3245745 bytes, well over this bound of 3146728.
  EXPECT_LT(compressed_whole, (3 << 20) + 1000) << "new.pak shrinks to almost nothing";
  EXPECT_LE(compressed, with_reuse);

  // A launcher with 1.0 installed, updated to 2.0 once that is out: by path from a service that
  // offers no content by hash (the service's log counts the bytes), and by hash (the launcher
  // counts what crossed the wire).
  const std::string key = test::addServiceKey(data, "player");
  // Returns two measures of the same update: the bytes counted from the service's log, then those
  // the launcher reports.
  const auto update = [&](const std::string& name, const std::string& delivery) -> std::pair<std::int64_t, std::int64_t> {
    // Live stands at 2.0 here, from the publish above or from the previous call's promote. Without
    // the revert the launcher would install 2.0 at once and there would be no update to measure.
    test::serviceTool({"release", "revert", "--data", pathText(data), "tolvenar", "--channel", "live", "--to", "1.0"});
    test::ServiceProcess service(data, {"--content-delivery", delivery});
    const fs::path game = dir.path() / name / "game";
    test::LayoutStore launcher(dir.path() / name / "launcher", "server = '" + service.url() + "'\nsecret-key = '" +
                                                                   key + "'\ngame-folder = '" + pathText(game) + "'\n");
    fs::create_directories(game);
    auto updater = Updater::NewUpdater({.store = launcher.store.get(), .version = "0.1.0-1",
                                        .platform = {"linux", "x86_64"}, .executable_dir = launcher.layout.exe_dir()});
    shell::FakeShell shell;
    updater->setContext(&shell);
    const auto install = [&] {
      EXPECT_TRUE(updater->CheckUpdatesFor(kGameTarget));
      auto files = updater->GetFilesToUpdate(kGameTarget);
      EXPECT_TRUE(files);
      auto done = updater->DownloadAndUpdate(kGameTarget, files.value_or(std::vector<models::FileInfo>{}));
      EXPECT_TRUE(done) << done.error().text();
    };
    install();
    EXPECT_EQ(updater->GetLocalVersionString(kGameTarget), "1.0");
    const auto logged = [&] {
      std::istringstream in(test::serviceLog(data));
      std::size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    };
    // Taken between the two installs, so the requests that fetched 1.0 are not counted as part of
    // the update.
    const std::size_t before = logged();
    test::serviceTool({"release", "promote", "--data", pathText(data), "tolvenar", "2.0", "--channel", "live"});
    // Otherwise a status left from installing 1.0 could pass for the update's byte count.
    shell.events.clear();
    install();
    EXPECT_EQ(updater->GetLocalVersionString(kGameTarget), "2.0");
    // Sizes for the requests that carry no range, whose length the log line does not give.
    std::map<std::string, std::int64_t> sizes;
    const models::VersionInfo installed = updater->GetRemoteVersion(kGameTarget);
    for (const auto& f : *installed.files) sizes[f.path] = f.size;
    // Stays -1 if no status reports a count, which matches no real figure. Later events overwrite
    // earlier ones, so the last status decides.
    std::int64_t on_wire = -1;
    for (const auto& e : shell.events) {
      if (e.name == "updateStatus") on_wire = e.payload.value("bytesOnWire", std::int64_t{-1});
    }
    return {fetchedBytes(test::serviceLog(data), before, sizes), on_wire};
  };
  // Each delivery is held to its own prediction: by path against the log's ranges, by hash against
  // the compressed figure.
  EXPECT_EQ(update("by-path", "off").first, with_reuse);
  EXPECT_EQ(update("by-hash", "on").second, compressed);
}

}  // namespace
}  // namespace orvo
