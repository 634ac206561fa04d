/*
 * Tests a lock file that holds a process id and a time in seconds, separated by a comma. The
 * parser is checked first, then taking and releasing the lock, including a race of eight threads.
 * The last test writes file contents directly and asks whether they stand for another running
 * instance, which depends on the process being alive, on its not being this one and on the time of
 * the last boot.
 */
#include <ctime>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "client/lock/lock_file.h"
#include "client/lock/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"

namespace orvo::lock {
namespace {


std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(LockSignatureTest, ParsesTwoNumbersAndRejectsEverythingElse) {
  // Blanks are trimmed around the whole text but not around the comma, so "123 , 456" fails on
  // "123 ". The number of parts is checked before the numbers, which is why "garbage" gets the
  // format error and "abc,1" a number error. The out-of-range value has 20 digits, while the
  // largest signed 64-bit number has 19.
  struct Case {
    const char* text;
    std::optional<Signature> expected;
    const char* error;
  } cases[] = {
      {"123,456", Signature{123, 456}, ""},
      {"  123,456\n", Signature{123, 456}, ""},
      {"+7,-1700000000", Signature{7, -1700000000}, ""},
      {"123 , 456", std::nullopt, "strconv.Atoi: parsing \"123 \": invalid syntax"},
      {"123", std::nullopt, "invalid lockfile format"},
      {"1,2,3", std::nullopt, "invalid lockfile format"},
      {"", std::nullopt, "invalid lockfile format"},
      {"garbage", std::nullopt, "invalid lockfile format"},
      {"abc,1", std::nullopt, "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"1,", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1,99999999999999999999", std::nullopt,
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseSignature(c.text);
    // Stops the test on a mismatch, since the branches below read the value or the error on the
    // strength of it.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->pid, c.expected->pid);
      EXPECT_EQ(parsed->seconds, c.expected->seconds);
    } else {
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(LockFileTest, LockWritesPidAndSecondsOnceAndUnlockRemoves) {
  test::TempDir dir;
  test::LogCapture logs;
  LockFile lock(dir / "client-update.lock");
  ASSERT_TRUE(lock.Lock());
  const std::string written = test::readText(lock.path());
  EXPECT_THAT(written, test::FullyMatches("[0-9]+,[0-9]+"));
  auto sig = parseSignature(written).value();
  EXPECT_EQ(sig.pid, test::currentProcessId());
  // The clock may move on between writing the file and reading the time here, so two seconds of
  // difference are allowed.
  EXPECT_NEAR(static_cast<double>(sig.seconds), static_cast<double>(now()), 2);
  EXPECT_EQ(std::filesystem::status(lock.path()).permissions(), test::shownMode(lock.path(), 0644));
  auto writing = logs.withMessage("Writing lock file");
  ASSERT_EQ(writing.size(), 1u);
  EXPECT_EQ(writing[0]["lockFilePath"], pathText(lock.path()));
  EXPECT_EQ(writing[0]["dataStr"], written);

  // Stands in for a lock taken by someone else. Lock goes by the existence of the file alone: even
  // a time as old as second 2 does not let it take over.
  test::writeText(lock.path(), "1,2");
  auto again = lock.Lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "lock file already exists");
  EXPECT_EQ(test::readText(lock.path()), "1,2");
  EXPECT_EQ(logs.withMessage("Lock file already exists, skipping locking").size(), 1u);
  EXPECT_EQ(logs.withMessage("Writing lock file").size(), 1u) << "nothing is written over another lock";

  // Unlock removes the file at its path even though the content is no longer what Lock wrote.
  ASSERT_TRUE(lock.Unlock());
  EXPECT_FALSE(std::filesystem::exists(lock.path()));
  // A file that is already gone makes Unlock fail, and only this second call logs the error.
  EXPECT_FALSE(lock.Unlock());
  EXPECT_EQ(logs.withMessage("Error removing lock file").size(), 1u);
}

TEST(LockFileTest, OnlyOneOfManyConcurrentLocksWins) {
  test::TempDir dir;
  test::LogCapture logs;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // Every party is running before any tries, and each holds what it got until all have tried.
  std::latch ready(8), tried(8);
  // The count must match both latches, or the threads would wait forever. All of them share one
  // process id, so the winner has to be decided by the creation of the file.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      LockFile lock(dir / "client-update.lock");
      ready.arrive_and_wait();
      if (lock.Lock()) ++won;
      tried.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

TEST(LockFileTest, AnotherInstanceRunningFromATable) {
  test::IdleProcess idle;
  const std::int64_t live = idle.id();
  // The boot time in the same unit as the lock's seconds. A lock from 120 seconds before it cannot
  // belong to a process of this boot, even if its number is in use again.
  const std::int64_t boot = now() - uptimeSeconds();
  struct Case {
    const char* name;
    std::string content;
    std::optional<bool> running;  // nothing: an error
  } cases[] = {
      {"live process written now", std::to_string(live) + "," + std::to_string(now()), true},
      {"live process, clock set back", std::to_string(live) + "," + std::to_string(now() + 3600), true},
      {"live process written before the last boot",
       std::to_string(live) + "," + std::to_string(boot - 120), false},
      {"dead process", std::to_string(test::endedProcessId()) + "," + std::to_string(now()), false},
      // A killed launcher's number handed to the next launcher is no other instance.
      {"this very process", std::to_string(test::currentProcessId()) + "," + std::to_string(now()),
       false},
      {"process 0 is no launcher", "0," + std::to_string(now()), false},
      {"garbage", "garbage", std::nullopt},
      {"one number", "1234", std::nullopt},
      {"three numbers", "1,2,3", std::nullopt},
      {"blanks around the comma", std::to_string(live) + " , 5", std::nullopt},
  };
  test::TempDir dir;
  LockFile lock(dir / "client-update.lock");
  // The cases are copied into a vector because one more is added on systems other than Windows.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Linux sees other users' processes in /proc; Windows may refuse to open them (as not running).
  if (!test::kWindows) all.push_back({"init belongs to another user but runs", "1," + std::to_string(now()), true});
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    test::writeText(lock.path(), c.content);
    auto running = lock.IsAnotherInstanceRunning();
    ASSERT_EQ(running.has_value(), c.running.has_value());
    if (running) {
      EXPECT_EQ(*running, *c.running);
    }
  }
  std::filesystem::remove(lock.path());
  // This checks the result and not a bool inside it: a missing file is an error, not the answer
  // that nothing else is running.
  EXPECT_FALSE(lock.IsAnotherInstanceRunning());
}

}  // namespace
}  // namespace orvo::lock
