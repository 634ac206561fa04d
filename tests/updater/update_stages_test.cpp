// The update engine's stages on their own: the run that keeps the progress texts in manifest
// order and stops at the first failure, the plan that readies the folder, and the rebuild of a
// changed file from installed chunks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "base/content_chunks.h"
#include "base/platform/file_writer.h"
#include "base/sha256.h"
#include "client/update/chunk_rebuild.h"
#include "client/update/local_chunks.h"
#include "client/update/transfer.h"
#include "client/update/update_plan.h"
#include "client/update/update_run.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

models::FileInfo entry(std::string path, std::string checksum = std::string(64, 'a'),
                       std::int64_t size = 1) {
  models::FileInfo f;
  f.path = std::move(path);
  f.checksum = std::move(checksum);
  f.size = size;
  f.permissions = 0644;
  return f;
}

// Runs files f0..fN-1 into `dir`: `receive_ms[i]` is how long file i takes to arrive, `fails`
// names the file whose receipt (or, with `in_commit`, whose commit) fails once every file before
// it is in place. Returns the result and the texts the page heard, in order.
struct RunOutcome {
  Result<void> result;
  std::string texts;
  std::vector<std::size_t> committed;
};
RunOutcome runFiles(const fs::path& dir, std::vector<int> receive_ms, int fails = -1,
                    bool in_commit = false, bool cancelled = false) {
  std::vector<models::FileInfo> files;
  for (std::size_t i = 0; i < receive_ms.size(); ++i)
    files.push_back(entry("f" + std::to_string(i)));
  std::atomic<bool> cancel{cancelled};
  std::atomic<bool> halt{false};
  std::mutex mutex;
  RunOutcome out;
  const UpdateStages stages{
      .receive = [&](std::size_t i) -> Result<platform::FileWriter> {
        // A file that is not the failing one waits out its time unless the run is halted.
        for (int waited = 0; waited < receive_ms[i] && !halt; waited += 5) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (static_cast<int>(i) == fails) {
          // However loaded the machine, the files before it land first.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (std::chrono::steady_clock::now() < deadline) {
            {
              std::lock_guard lock(mutex);
              if (out.committed.size() >= i) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        if (static_cast<int>(i) == fails && !in_commit)
          return fail("file " + std::to_string(i) + " broke");
        if (halt && static_cast<int>(i) != fails)
          return fail("stopped because another file of the update failed");
        auto writer = platform::FileWriter::create(dir / files[i].path);
        if (!writer) return fail(writer.error());
        if (auto w = writer->write("bytes"); !w) return fail(w.error());
        return writer;
      },
      .commit = [&](std::size_t i, platform::FileWriter& writer) -> Result<void> {
        if (static_cast<int>(i) == fails)
          return fail("file " + std::to_string(i) + " cannot be put in place");
        if (auto c = writer.commit(0644); !c) return c;
        std::lock_guard lock(mutex);
        out.committed.push_back(i);
        return {};
      },
      .emit =
          [&](const std::string& text) {
            std::lock_guard lock(mutex);
            out.texts += text;
          }};
  out.result = runUpdate(files, 4, cancel, halt, stages);
  return out;
}

TEST(UpdateRun, TextsKeepManifestOrderWhateverOrderTheFilesArriveIn) {
  test::TempDir dir;
  // The first file arrives last.
  auto run = runFiles(dir.path(), {120, 60, 30, 0, 10});
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.texts, "f0... DONE!\nf1... DONE!\nf2... DONE!\nf3... DONE!\nf4... DONE!\n");
  EXPECT_EQ(run.committed.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(dir / ("f" + std::to_string(i))));
}

TEST(UpdateRun, TheFirstFailureIsTheUpdatesAndStopsTheRest) {
  struct Case {
    const char* name;
    bool in_commit;
    const char* error;
  } cases[] = {
      {"a file that cannot be received", false, "file 1 broke"},
      {"a file that cannot be put in place", true, "file 1 cannot be put in place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // File 0 lands first; file 1 fails while the slow ones are still on their way.
    auto run = runFiles(dir.path(), {0, 0, 3000, 3000, 3000}, 1, c.in_commit);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), c.error);
    EXPECT_EQ(run.texts, "f0... DONE!\nf1... ");
    EXPECT_THAT(run.committed, ElementsAre(0u));
    // Nothing of the files it stopped was put in place.
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / ("f" + std::to_string(i))));
  }
}

TEST(UpdateRun, ACancelBeforeTheStartFetchesNothing) {
  test::TempDir dir;
  auto run = runFiles(dir.path(), {0, 0}, -1, false, true);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text(), "Update cancelled");
  EXPECT_EQ(run.texts, "");
  EXPECT_TRUE(run.committed.empty());
}

TEST(UpdatePlan, ItRefusesWhatTheReleaseDidNotNameAndClearsOnlyWhatNoUpdateWants) {
  test::TempDir dir;
  const fs::path game = dir / "game";
  fs::create_directories(game / "data");
  models::VersionInfo release{
      "2.0", std::vector<models::FileInfo>{entry("data/a.pak", std::string(64, 'b'), 10)}};

  // Only what the service named may be written.
  auto refused = UpdatePlan::create(game, {entry("data/other.pak")}, &release);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              HasSubstr("data/other.pak is not part of the latest release"));
  auto outside = UpdatePlan::create(game, {entry("../a.pak")}, &release);
  ASSERT_FALSE(outside);

  // The partial download of wanted content stays; one of other content, and temporary files of
  // an interrupted update, go; the player's own files stay.
  const auto wanted = platform::FileWriter::resumableName("a.pak", std::string(64, 'b'));
  const auto stale = platform::FileWriter::resumableName("a.pak", std::string(64, 'c'));
  test::writeText(game / "data" / wanted, "12345");
  test::writeText(game / "data" / stale, "123");
  test::writeText(game / "data" / "notes.txt", "mine");
  auto plan = UpdatePlan::create(game, *release.files, &release);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->prepare("tolvenar", "game folder"));
  EXPECT_TRUE(fs::exists(game / "data" / wanted));
  EXPECT_FALSE(fs::exists(game / "data" / stale));
  EXPECT_TRUE(fs::exists(game / "data" / "notes.txt"));
  // What is kept need not be fetched again.
  EXPECT_EQ(plan->need().to_fetch, 5);
  EXPECT_THAT(plan->paths(), ElementsAre(fs::path("data/a.pak")));
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<chunks::Chunk> cut(std::string_view bytes) {
  std::vector<chunks::Chunk> out;
  chunks::Chunker chunker([&](const chunks::Chunk& c) { out.push_back(c); });
  chunker.update(bytes);
  chunker.finish();
  return out;
}

TEST(ChunkRebuild,
     OnlyTheChunksTheInstalledFilesLackAreFetchedAndAChangedSourceCostsOnlyItsChunks) {
  const std::string old_content = randomBytes(2 << 20, 1);
  std::string new_content = old_content;
  // One stretch in the middle changes.
  const std::string patch = randomBytes(100000, 2);
  new_content.replace(900000, patch.size(), patch);
  const auto wanted = cut(new_content);

  struct Case {
    const char* name;
    bool damage_source;  // the installed file changed after its chunks were found
  } cases[] = {{"the installed file as it was cut", false},
               {"the installed file changed since", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::writeText(dir / "old.pak", old_content);
    auto local = LocalChunks::build(dir.path(), {{"old.pak", "", 0}}, 2);
    if (c.damage_source) {
      std::string damaged = old_content;
      damaged.replace(0, 400000, randomBytes(400000, 3));
      test::writeText(dir / "old.pak", damaged);
    }
    ASSERT_TRUE(anyChunkHeld(wanted, local));

    models::FileInfo target =
        entry("new.pak", sha256Hex(new_content), static_cast<std::int64_t>(new_content.size()));
    auto writer = platform::FileWriter::createResumable(dir.path(), "new.pak", target.checksum);
    ASSERT_TRUE(writer);
    Transfer transfer(std::move(*writer), target, {});
    ASSERT_TRUE(transfer.resume());
    std::uint64_t fetched = 0;
    auto rebuilt =
        rebuildFromChunks(transfer, wanted, local, [&](std::uint64_t first, std::uint64_t last) {
          fetched += last - first + 1;
          return transfer.take(std::string_view(new_content).substr(first, last - first + 1));
        });
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    EXPECT_EQ(transfer.digest(), target.checksum);
    EXPECT_EQ(fetched + static_cast<std::uint64_t>(transfer.reused()), new_content.size());
    // The patch and the chunks around it; a damaged source also its own damaged chunks, never
    // wrong bytes.
    EXPECT_GE(fetched, patch.size());
    EXPECT_LT(fetched, c.damage_source ? patch.size() + 400000 + 600000 : patch.size() + 600000);
    ASSERT_TRUE(transfer.writer().commit(0644));
    EXPECT_EQ(test::readText(dir / "new.pak"), new_content);
  }
}

}  // namespace
}  // namespace orvo
