/*
 * Checks the logger from the outside: events are written through its public calls, then read back
 * as JSON lines from a capture, a file, a pipe or a child process's standard error. The
 * destination and the minimum level belong to the whole process, so a test that sends events to a
 * file or pipe of its own points the logger back at descriptor 2 before it checks what was
 * written. The threaded tests give each line a content that can be worked out from its own fields
 * or its position, so a torn, lost or reordered line shows up.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/logging/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zone.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvo {
namespace {

using ::testing::ElementsAre;

// The order of the keys is what the callers check, and ordered_json keeps them as they stood in
// the text. Plain nlohmann::json would sort them and hide a wrong order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The event is complete once the statement that builds it ends, so the capture can be read on the
// next line. The nested object is given z before a, which would come back as a, z if its keys were
// sorted on the way.
TEST(LogTest, JsonLineHasLevelFieldsInOrderThenTimeThenMessage) {
  test::LogCapture capture;
  log::info("Downloading")
      .str("target", "tolvenar")
      .num("code", 500)
      .boolean("ok", false)
      .obj("config", nlohmann::ordered_json{{"z", 1}, {"a", 2}})
      .err(Error("boom"));

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_THAT(keysOf(e),
              ElementsAre("level", "target", "code", "ok", "config", "error", "time", "message"));
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["target"], "tolvenar");
  EXPECT_EQ(e["code"], 500);
  EXPECT_EQ(e["ok"], false);
  EXPECT_THAT(keysOf(e["config"]), ElementsAre("z", "a"));
  EXPECT_EQ(e["error"], "boom");
  EXPECT_EQ(e["message"], "Downloading");
  // regex_match has to cover the whole string, so fractions of a second or a closing Z in place of
  // the numeric offset would fail.
  EXPECT_TRUE(std::regex_match(e["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << e["time"];
}

// Both keys have to be missing altogether, not present with an empty value; the time is still
// written.
TEST(LogTest, EmptyMessageAndNoLevelAreLeftOut) {
  test::LogCapture capture;
  { log::Event(log::Level::None, "").str("k", "v"); }
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(keysOf(events[0]), ElementsAre("k", "time"));
}

TEST(LogTest, InvalidUtf8AndControlCharactersStillMakeValidJson) {
  test::LogCapture capture;
  log::info("Game output").str("output", std::string("bad \xff\xfe byte\tand \"quotes\"\n"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  // Each of the two invalid bytes becomes its own U+FFFD (EF BF BD), so two bad bytes give two
  // replacements. The tab, quotes and newline come back unchanged because the parser undoes their
  // escapes.
  EXPECT_EQ(events[0]["output"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\tand \"quotes\"\n");
}

// Numbers have to fit a signed byte: 127 and -128 are taken, 128 and -129 are not. Names match as
// a whole and in any case, with nothing trimmed, so "warning" and " info" are refused, while empty
// text is accepted and means 6.
TEST(LogTest, ParseLevelAcceptsNamesAnyCaseAndNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<int> level;
  } cases[] = {
      {"WARN", 2},      {"-1", -1},       {"warning", std::nullopt}, {"disabled", 7},
      {"", 6},          {"Trace", -1},    {"panic", 5},              {"127", 127},
      {"-128", -128},   {"128", std::nullopt}, {"-129", std::nullopt}, {"1x", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = log::parseLevel(c.text);
    // Stops here on a mismatch, since the next step dereferences the parsed value whenever the
    // case expects one.
    ASSERT_EQ(parsed.has_value(), c.level.has_value());
    if (c.level) {
      EXPECT_EQ(*parsed, *c.level);
    }
  }
}

// The minimum itself passes: with Warn set, warn and error are kept and the three levels below are
// dropped. Disabled then stops even an error.
TEST(LogTest, MinimumLevelDropsLowerEvents) {
  test::LogCapture capture;
  log::setMinLevel(static_cast<std::int8_t>(log::Level::Warn));
  log::trace("t");
  log::debug("d");
  log::info("i");
  log::warn("w");
  log::error("e");
  log::setMinLevel(static_cast<std::int8_t>(log::Level::Disabled));
  log::error("dropped too");
  std::vector<std::string> seen;
  for (auto& e : capture.events()) seen.push_back(e["level"].get<std::string>() + ":" + e["message"].get<std::string>());
  EXPECT_THAT(seen, ElementsAre("warn:w", "error:e"));
}

// EXPECT_EXIT runs the block in a child process and matches the pattern against that child's
// standard error. That is why the sink is on descriptor 2, and why the exit and the changed
// destination don't reach the test program.
TEST(LogDeathTest, FatalWritesTheEventThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        log::setDestination(log::makeFdSink(2), log::Format::Json);
        log::fatal("Error checking if another instance is running").err(Error("bad lock"));
      },
      ::testing::ExitedWithCode(1),
      test::ContainsMatch(
          R"(\{"level":"fatal","error":"bad lock","time":"[^"]+","message":"Error checking if another instance is running"\})"));
}

// The pattern ^$ demands that the child wrote nothing at all, while the exit status must still be
// 1: the level filter may silence a fatal event but not keep the process alive.
TEST(LogDeathTest, FatalEndsTheProcessEvenWhenItsLevelIsDisabled) {
  EXPECT_EXIT(
      {
        log::setDestination(log::makeFdSink(2), log::Format::Json);
        log::setMinLevel(static_cast<std::int8_t>(log::Level::Disabled));
        log::fatal("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Each thread's payload is 3000 copies of one letter, 'a' for thread 0 up to 'h' for thread 7. A
// line holding parts of two events would either fail to parse or carry a letter that doesn't fit
// its thread number.
TEST(LogTest, ConcurrentEventsToAFileNeverMix) {
  test::TempDir dir;
  const auto path = dir / "log.json";
  {
    auto sink = log::openFileSink(pathText(path));
    ASSERT_TRUE(sink) << sink.error().text();
    log::setDestination(*sink, log::Format::Json);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        const std::string payload(3000, static_cast<char>('a' + t));
        for (int i = 0; i < 300; ++i) log::info("line").num("thread", t).str("payload", payload);
      });
    }
    for (auto& th : threads) th.join();
    // Only after the joins, so that no thread still logs to the file, and before the file is read
    // and its folder removed.
    log::setDestination(log::makeFdSink(2), log::Format::Json);
  }
  std::istringstream in(test::readText(path));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    auto e = nlohmann::json::parse(line);
    EXPECT_EQ(e["payload"].get<std::string>(),
              std::string(3000, static_cast<char>('a' + e["thread"].get<int>())));
  }
  // Mixed lines would be caught above; this catches lost ones, as 2400 have to arrive.
  EXPECT_EQ(count, 8 * 300);
}

// Batched events (a game-output reader's, a service thread's burst of requests) reach the file,
// and a pipe (standard error under a service manager), whole, in order, beside other threads'
// single events, and their text is escaped exactly as JSON escapes it. A pipe keeps only small
// writes whole: a batch larger than that would let another thread's event land inside it.
TEST(LogTest, BatchedEventsReachTheirDestinationWholeAndInOrder) {
  const std::vector<std::string> texts = {
      "plain line\n", "tab\there \"quoted\" back\\slash\r\n", std::string("bell \x07 and \x1f\n"),
      "\b\f", "del \x7f\n",
      // longer than the blocks the escaping passes over at once,
      // with escapes at, before and after a block's end
      std::string(15, 'a') + "\"" + std::string(16, 'b') + "\\" + std::string(40, 'c') + "\n",
      std::string(20, 'y') + "\xc3\xa9 \xc3\xbc\n", std::string(1500, 'z')};
  // One thread logs 2000 single events while this one logs 2000 rounds of the eight texts, 16000
  // events, in 40 batches. Both finish before the destination is changed, so the caller may read
  // or close what was written to as soon as this returns.
  auto writeEvents = [&] {
    std::thread other([] {
      for (int i = 0; i < 2000; ++i)
        log::info("single").num("i", i).str("pad", std::string(200, 'p'));
    });
    // Batches of 50 rounds: larger than any write a pipe keeps whole.
    for (int block = 0; block < 40; ++block) {
      // Lives for one turn of the outer loop, so each batch ends before the next begins. The 'z'
      // text alone brings a batch to 75,000 bytes.
      log::Batch batch;
      // Rounds count on across batches, 0 to 49 in the first and 50 to 99 in the second, so the
      // reader can check one unbroken sequence.
      for (int round = block * 50; round < (block + 1) * 50; ++round) {
        for (const auto& text : texts) log::debug(text).num("round", round);
      }
    }
    other.join();
    log::setDestination(log::makeFdSink(2), log::Format::Json);
  };
  auto expectWhole = [&](const std::string& written) {
    std::istringstream in(written);
    std::size_t batched = 0, single = 0;
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a broken line gives a discarded value, and the test can print
      // the start of that line. The ASSERT below leaves only this lambda, not the whole test.
      auto e = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(e.is_discarded()) << "a broken line: " << line.substr(0, 200);
      if (e["message"] == "single") {
        ++single;
        continue;
      }
      // The position among the batched lines fixes both text and round: with eight texts, the line
      // at index 17 has to be texts[1] of round 2. One lost or swapped line therefore upsets the
      // comparisons after it.
      const std::string& expected = texts[batched % texts.size()];
      EXPECT_EQ(e["message"], expected);
      EXPECT_EQ(e["round"], static_cast<int>(batched / texts.size()));
      // The same bytes as JSON's own escaping.
      EXPECT_NE(line.find("\"message\":" + nlohmann::json(expected).dump()), std::string::npos)
          << line;
      ++batched;
    }
    EXPECT_EQ(batched, 2000 * texts.size());
    EXPECT_EQ(single, 2000u);
  };
  {
    SCOPED_TRACE("a log file");
    test::TempDir dir;
    const auto path = dir / "log.json";
    auto sink = log::openFileSink(pathText(path));
    ASSERT_TRUE(sink) << sink.error().text();
    log::setDestination(*sink, log::Format::Json);
    writeEvents();
    expectWhole(test::readText(path));
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("a pipe, read slowly");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string read_back;
    // Has to be running before anything is written: a pipe holds only a limited amount, and
    // without a reader the writers would block for good.
    std::thread reader([&] {
      char buffer[16384];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        read_back.append(buffer, static_cast<std::size_t>(n));
        // Holds the reader back so that the pipe can fill up and the sink has to cope with a full
        // one.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    log::setDestination(log::makeFdSink(ends[1]), log::Format::Json);
    writeEvents();
    ::close(ends[1]);
    // The reader's loop ends when read returns 0, which needs the write end closed first; joining
    // before that would hang. The text is looked at only after the join, as the reader appends to
    // it until then.
    reader.join();
    ::close(ends[0]);
    expectWhole(read_back);
  }
#endif
}

// A game's output line is logged through the one-field shortcut: to a file, in a batch or not,
// and to a capture, its line is byte for byte the one the event would write.
TEST(LogTest, AOneFieldLineIsWrittenExactlyAsItsEvent) {
  const std::vector<std::string> texts = {"plain line\n", "tab\there \"quoted\" back\\slash\r\n",
                                          std::string("bell \x07 \x1f del \x7f\n"), "",
                                          std::string(7, 'a') + "\"" + std::string(9, 'b') + "\\" + std::string(30, 'c'),
                                          "caf\xc3\xa9 \xff broken\n"};
  // The two lines of a pair may fall on either side of a second's change, so their times are
  // blanked before they are compared.
  const std::regex time("\"time\":\"[^\"]*\"");
  auto writeBoth = [&](log::Level level) {
    for (const auto& text : texts) {
      // The shortcut's line and the full event's line are written one after the other, so
      // expectPairs can compare each even line with the one after it.
      log::line(log::LineShape(level, "output", "stdout"), text);
      log::Event(level, text).str("output", "stdout");
    }
  };
  auto expectPairs = [&](const std::string& written, std::size_t pairs) {
    std::istringstream in(written);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, time, "\"time\":\"T\""));
    // An odd or short count stops here, before lines[i + 1] could run past the end.
    ASSERT_EQ(lines.size(), 2 * pairs);
    for (std::size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]);
  };
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "in a batch" : "alone");
    test::TempDir dir;
    const auto path = dir / "log.json";
    auto sink = log::openFileSink(pathText(path));
    ASSERT_TRUE(sink) << sink.error().text();
    log::setDestination(*sink, log::Format::Json);
    {
      // Optional so that the same block runs with and without a batch. It ends at the closing
      // brace, before the destination changes and the file is read.
      std::optional<log::Batch> batch;
      if (batched) batch.emplace();
      writeBoth(log::Level::Debug);
      writeBoth(log::Level::Error);
    }
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    // Two levels with six texts each make 12 pairs, 24 lines.
    expectPairs(test::readText(path), 2 * texts.size());
  }
  test::LogCapture capture;
  writeBoth(log::Level::Info);
  log::setMinLevel(static_cast<std::int8_t>(log::Level::Warn));
  // The shortcut has to obey the minimum level too: if this line were written, the capture would
  // hold 13 lines instead of 12.
  log::line(log::LineShape(log::Level::Info, "output", "stdout"), "below the minimum");
  log::setMinLevel(static_cast<std::int8_t>(log::Level::Trace));
  expectPairs(capture.text(), texts.size());
}

TEST(LogTest, FileSinkAppendsAndCreatesWithMode0644) {
  test::TempDir dir;
  const auto path = dir / "log.json";
  test::writeText(path, "earlier run\n");
  {
    auto sink = log::openFileSink(pathText(path));
    ASSERT_TRUE(sink);
    log::setDestination(*sink, log::Format::Json);
    log::info("second run");
    log::setDestination(log::makeFdSink(2), log::Format::Json);
  }
  EXPECT_TRUE(test::readText(path).starts_with("earlier run\n{\"level\":\"info\""));
  // The mode is checked on a file the sink creates itself, as log.json was already there before
  // its sink was opened.
  const auto fresh = dir / "new.json";
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_TRUE(log::openFileSink(pathText(fresh)));
  EXPECT_EQ(std::filesystem::status(fresh).permissions(), test::shownMode(fresh, 0644));
  // A missing parent folder is an error; the sink doesn't create it.
  EXPECT_FALSE(log::openFileSink(pathText(dir / "missing" / "log.json")));
}

// The expected texts can be worked out by hand: 1688212800 is noon UTC on 1 July 2023, which
// summer time in Berlin shows as 14:00+02:00. The negative value is noon UTC on 1 January 1960, so
// times before 1970 are covered as well.
TEST(LogTest, TimeIsLocalWithItsOffset) {
  struct Case {
    const char* zone;
    std::int64_t unix_seconds;
    const char* expected;
  } cases[] = {{"UTC", 0, "1970-01-01T00:00:00+00:00"},
               {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
               {"America/New_York", 0, "1969-12-31T19:00:00-05:00"},
               {"Europe/Berlin", 0, "1970-01-01T01:00:00+01:00"},
               {"Europe/Berlin", -315576000, "1960-01-01T13:00:00+01:00"},
               {"Europe/Berlin", 1688212800, "2023-07-01T14:00:00+02:00"}};
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::ZoneScope zone(c.zone);
    // A zone that can't be set on this machine is skipped. The count at the end keeps the test
    // from passing with nothing checked; Berlin's three cases alone satisfy it.
    if (!zone.active()) continue;
    ++ran;
    EXPECT_EQ(log::rfc3339Local(c.unix_seconds), c.expected);
  }
  EXPECT_GE(ran, 3) << "the tests run in Europe/Berlin at least";
}

}  // namespace
}  // namespace orvo
