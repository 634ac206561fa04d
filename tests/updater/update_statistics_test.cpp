// What each update tells the statistics: the release it went from and to, and for one that failed,
// the step it failed at and what kind of failure it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/update/failure_class.h"
#include "tests/support/player_engine.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// One player runs two updates against the same service: a first install of 1.0 that completes,
// then an update to 2.0 that loses the service midway. Events pile up in player.reported in that
// order, so index 0 is the install and index 1 the failure.
TEST(UpdateStatisticsTest, AnUpdateReportsItsReleasesAndAFailureItsStepAndClass) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  for (const char* v : {"1.0", "2.0"}) {
    // Filled with '1' for 1.0 and '2' for 2.0, so the file differs between the releases and the
    // second update has bytes to fetch.
    test::writeText(dir / v / "game.bin", std::string(300000, v[0]));
    test::writeText(dir / v / "readme.txt", v);
  }
  test::serviceTool(
      {"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(dir / "1.0")});
  const std::string key = test::addServiceKey(data, "player");
  // Held by pointer so that the test can end the service before the player goes out of scope.
  auto service = std::make_unique<test::ServiceProcess>(data);
  test::PlayerEngine player(dir / "player", service->url(), key, "");
  ASSERT_TRUE(test::succeeded(player.update()));
  ASSERT_EQ(player.reported.size(), 1u);
  EXPECT_EQ(player.reported[0].kind, models::HealthKind::Update);
  EXPECT_EQ(player.reported[0].outcome, "ok");
  EXPECT_EQ(player.reported[0].from, "") << "a first install comes from nothing";
  EXPECT_EQ(player.reported[0].version, "1.0");
  EXPECT_GT(player.reported[0].bytes, 0)
      << "what came over the network, compressed as it travelled";
  EXPECT_TRUE(models::checkHealthEvent(player.reported[0]));

  // The service goes away between the check and the download.
  test::serviceTool(
      {"publish", "--data", pathText(data), "tolvenar", "2.0", pathText(dir / "2.0")});
  // The check and the file list need a running service or its manifest, so both come before the
  // reset; otherwise the failure would not belong to the download step.
  ASSERT_TRUE(test::succeeded(player.updater->CheckUpdatesFor(kGameTarget)));
  auto files = player.updater->GetFilesToUpdate(kGameTarget);
  // With an empty list there would be no game file to download.
  ASSERT_TRUE(files && !files->empty());
  service.reset();
  EXPECT_FALSE(player.updater->DownloadAndUpdate(kGameTarget, *files));
  // Exactly one more event: the separate check above reports nothing of its own.
  ASSERT_EQ(player.reported.size(), 2u);
  const models::HealthEvent& failed = player.reported[1];
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_EQ(failed.from, "1.0");
  EXPECT_EQ(failed.version, "2.0");
  EXPECT_EQ(failed.step, "download");
  EXPECT_EQ(failed.error_class, "network");
  EXPECT_TRUE(models::checkHealthEvent(failed));
}

// The class of the engine's own failures and of the system's, as they reach the update.
TEST(UpdateStatisticsTest, FailuresAreClassedByWhatWentWrong) {
  // ErrorKind::Io appears with three different classes (disk-full, file-held, permission), so the
  // kind alone cannot decide; the text has to, even behind a prefix such as "write a.pak: ".
  struct Case {
    Error error;
    // The expected class name, not the ErrorKind.
    std::string kind;
  } cases[] = {
      {Error("the release is not signed", ErrorKind::Untrusted), "untrusted"},
      {Error("checksum mismatch for a.pak: expected 00, got 11", ErrorKind::Invalid), "integrity"},
      {wrap("write a.pak: ", Error("No space left on device", ErrorKind::Io)), "disk-full"},
      {Error("Not enough free space for the update: it needs 2 GiB", ErrorKind::Io), "disk-full"},
      {Error("cannot replace a.pak: another program holds it (waited 60 s); close it",
             ErrorKind::Io),
       "file-held"},
      {Error("open a.pak: Permission denied", ErrorKind::Io), "permission"},
      {Error("failed to send request: GET x: Couldn't connect to server", ErrorKind::Network),
       "network"},
      {Error("something else"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureClass(c.error), c.kind) << c.error.text();
}

}  // namespace
}  // namespace orvo
