/*
 * Pins down the text forms of release manifests and crash reports: the exact JSON written, what
 * the readers accept or refuse, and the plain text used in logs. Most tests compare whole strings,
 * so key order, escaping and number forms count as part of the format. Other tests capture stderr
 * or the log, because a failed parse or a local load also has to leave the right message. The date
 * test sets the time zone for its own scope.
 */
#include <future>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "models/crash_report.h"
#include "models/version_info.h"
#include "tests/support/fd_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/regex_match.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zone.h"

namespace orvo::models {
namespace {

using ::testing::HasSubstr;

TEST(VersionInfoTest, WritesSortedCompactJsonAndReadsItBack) {
  // The files are given out of alphabetical order and must stay as given; it is the keys inside
  // each object that are sorted.
  VersionInfo v{"1.2.0", std::vector<FileInfo>{{"data/a b.pak", 10, std::string(64, 'a'), 0644},
                                               {"bin\\game.exe", 0, std::string(64, 'b'), 0100755}}};
  const std::string text = toJsonText(v);
  // Permissions are written as octal text without a leading zero, so 0644 becomes "644" and
  // 0100755 becomes "100755". The backslash in the second path is escaped as JSON requires.
  EXPECT_EQ(text,
            R"({"files":[{"hash":")" + std::string(64, 'a') +
                R"(","path":"data/a b.pak","permissions":"644","size":10},{"hash":")" +
                std::string(64, 'b') +
                R"(","path":"bin\\game.exe","permissions":"100755","size":0}],"version":"1.2.0"})");
  EXPECT_EQ(parseVersionInfo(text).value(), v);
  // An absent file list is written as null and an empty one as [], so the two states remain
  // distinct.
  EXPECT_EQ(toJsonText(VersionInfo{"x", std::nullopt}), R"({"files":null,"version":"x"})");
  EXPECT_EQ(toJsonText(VersionInfo{"x", std::vector<FileInfo>{}}), R"({"files":[],"version":"x"})");
  // The reader is lenient here: unknown keys and text after the first JSON value are ignored, and
  // "0644" is written back as "644".
  EXPECT_EQ(toJsonText(parseVersionInfo(R"({"version":"x","extra":1,"files":[{"path":"a","permissions":"0644","size":1,"hash":"h","more":true}]} trailing)").value()),
            R"({"files":[{"hash":"h","path":"a","permissions":"644","size":1}],"version":"x"})");
}

// The error names the path and the value. Zero is the smallest size accepted, as empty files are
// legal.
TEST(VersionInfoTest, NegativeSizeIsAMalformedManifest) {
  auto parsed = parseVersionInfo(
      R"({"version":"1","files":[{"path":"a.pak","permissions":"0644","size":-5,"hash":"h"}]})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "size of a.pak is negative: -5");
  EXPECT_TRUE(parseVersionInfo(
      R"({"version":"1","files":[{"path":"a.pak","permissions":"0644","size":0,"hash":"h"}]})"));
}

// Bad permissions fail the whole manifest and leave one line on stderr that names the file. The
// number 420 fails as well, but without that line. As octal, "40000000000" is 4 times 8 to the
// 10th, which is 2 to the 32nd and just too large for 32 bits.
TEST(VersionInfoTest, BadPermissionsFailTheManifestWithOneStderrLine) {
  struct Case {
    const char* permissions_json;
    bool stderr_line;
  } cases[] = {
      {R"("")", true},        {R"("8")", true},           {R"("64x")", true},
      {R"("-644")", true},    {R"("40000000000")", true}, {R"(420)", false},
      {R"(null)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions_json);
    // The second file is bad too, yet the expected line names the first, so parsing must stop at
    // the first failure.
    const std::string text = std::string(R"({"version":"1","files":[{"path":"first","permissions":)") +
                             c.permissions_json +
                             R"(},{"path":"second","permissions":"zz"}]})";
    test::FdCapture err(2);
    auto v = parseVersionInfo(text);
    const std::string written = err.finish();
    EXPECT_FALSE(v);
    if (c.stderr_line) {
      // The line opens with a date and time in slash form, not as a JSON log event.
      EXPECT_THAT(written, test::FullyMatches(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error parsing permissions .* for file first: strconv.ParseUint: .*\n)"));
    } else {
      EXPECT_EQ(written, "");
    }
  }
  // The largest value that fits: 37777777777 in octal is 0xFFFFFFFF. The manifest also shows that
  // version, size and hash may be missing.
  EXPECT_EQ(parseVersionInfo(R"({"files":[{"path":"a","permissions":"37777777777"}]})").value().files->at(0).permissions,
            0xFFFFFFFFu);
  EXPECT_FALSE(parseVersionInfo(R"({"version":5})"));
  // A size must be a whole number; 1.5 is refused, not rounded.
  EXPECT_FALSE(parseVersionInfo(R"({"files":[{"path":"a","permissions":"644","size":1.5}]})"));
  EXPECT_FALSE(parseVersionInfo(""));
}

TEST(VersionInfoTest, DefaultTextFormShowsModesSymbolically) {
  VersionInfo v{"1.0", std::vector<FileInfo>{{"a.pak", 10, "ab", 0644}, {"run", 5, "cd", 0755}}};
  EXPECT_EQ(toText(v), "{1.0 [{a.pak 10 ab -rw-r--r--} {run 5 cd -rwxr-xr-x}]}");
  // In this form an absent file list looks the same as an empty one, unlike in the JSON.
  EXPECT_EQ(toText(VersionInfo{}), "{ []}");
  EXPECT_EQ(modeString(0), "----------");
  // The top bit of the mode marks a folder and turns the first dash into a d.
  EXPECT_EQ(modeString(0x80000000u | 0755), "drwxr-xr-x");
}

// No version.json counts as success with an empty VersionInfo, while a file that exists but cannot
// be parsed is an error. Callers can thus tell a fresh install from a damaged one.
TEST(VersionInfoTest, LoadLocalVersionTellsMissingFromBroken) {
  test::TempDir dir;
  test::LogCapture logs;
  auto missing = loadLocalVersion(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, VersionInfo{});
  EXPECT_EQ(logs.withMessage("Loading local version from: " + pathText(dir / "version.json")).size(), 1u);

  // An empty file is broken, not missing.
  test::writeText(dir / "version.json", "");
  EXPECT_FALSE(loadLocalVersion(dir.path()));
  test::writeText(dir / "version.json", R"({"version":"2","files":[]})");
  EXPECT_EQ(loadLocalVersion(dir.path()).value().version, "2");
  EXPECT_EQ(logs.withMessage("Local version info: {2 []}").size(), 1u);
#ifndef _WIN32
  // A FIFO in its place is refused at once: the launcher's start never waits on it.
  std::filesystem::remove(dir / "version.json");
  ASSERT_EQ(::mkfifo((dir / "version.json").c_str(), 0644), 0);
  // The load runs on another thread, so that the timed wait below can notice one that blocks.
  auto fifo = std::async(std::launch::async, [&] { return loadLocalVersion(dir.path()); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waits on a FIFO";
  EXPECT_FALSE(fifo.get());
#endif
}

TEST(CrashReportTest, JsonKeepsFieldOrderAndEscapesForHtml) {
  CrashReport r{"amd64", "linux", "tolvenar", "0.1.0-1", "d",
                std::string("<b>&\"quoted\"\r\nbad\xff") + "\xE2\x80\xA8"};
  EXPECT_EQ(toJsonText(r),
            R"({"platform":"amd64","os":"linux","target":"tolvenar","version":"0.1.0-1","date":"d","log":"\u003cb\u003e\u0026\"quoted\"\r\nbad)"
            "\xEF\xBF\xBD"
            R"(\u2028"})");
  auto back = crashReportFromJson(toJsonText(r));
  ASSERT_TRUE(back);
  // The reader turns the escapes back into the plain characters.
  EXPECT_EQ(back->log.substr(0, 6), "<b>&\"q");
  // Unlike a manifest's fields, those of a report are required.
  EXPECT_FALSE(crashReportFromJson(R"({"platform":"amd64"})"));
}

// A report built to cost its reader far more than its size is refused before it is parsed; a
// large report of the usual shape (a long log) still reads.
TEST(CrashReportTest, ReportsNestedOrWideBeyondTheirShapeAreRefused) {
  // The fields both cases share. It ends in a comma, so each case can add its log and the costly
  // part.
  const std::string fields = R"("platform":"amd64","os":"linux","target":"tolvenar","version":"1","date":"d",)";
  std::string many = "{" + fields + R"("log":"x","extra":[)";
  for (int i = 0; i < 100000; ++i) many += "0,";
  many += "0]}";
  struct Case {
    // The brackets of the first case are never closed. An ordinary parser would complain about the
    // syntax, so the message about nesting shows which check came first.
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"nested 100,000 deep", "{" + fields + R"("log":"x","extra":)" + std::string(100000, '['), "nested deeper"},
      {"100,000 values", many, "more than 4096 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = crashReportFromJson(c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
    EXPECT_THAT(refused.error().text(), ::testing::HasSubstr(c.why));
  }
  // The log is 8 MiB long but is a single value, so the limit on the number of values does not
  // touch it.
  auto large = crashReportFromJson("{" + fields + R"("log":")" + std::string(8 << 20, 'L') + R"("})");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->log.size(), 8u << 20);
}

TEST(CrashReportTest, DateTextHasFractionOffsetZoneAndMonotonicReading) {
  using namespace std::chrono;
  test::ZoneScope zone("Europe/Berlin");
  ASSERT_TRUE(zone.active()) << "the tests run in Europe/Berlin";
  // An arbitrary start: the m=+ part is the difference between two steady readings, not the
  // reading itself.
  const auto start = steady_clock::time_point(seconds(100));
  // The fraction of the wall time loses its trailing zeros, so 120 ms is shown as .12 and a whole
  // second has none. The monotonic part keeps nine digits, so 2500 ms gives m=+2.500000000. The
  // offset and the zone's name follow the date, with CEST in July and CET in November.
  struct Case {
    system_clock::time_point at;
    steady_clock::duration since_start;
    const char* expected;
  } cases[] = {
      {system_clock::time_point(seconds(1700000000) + milliseconds(120)), milliseconds(2500),
       "2023-11-14 23:13:20.12 +0100 CET m=+2.500000000"},
      {system_clock::time_point(seconds(1700000000)), {}, "2023-11-14 23:13:20 +0100 CET m=+0.000000000"},
      {system_clock::time_point(seconds(1688212800)), seconds(1), "2023-07-01 14:00:00 +0200 CEST m=+1.000000000"},
      // before 1970
      {system_clock::time_point(seconds(-315576000)), {}, "1960-01-01 13:00:00 +0100 CET m=+0.000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(crashDateText(c.at, start + c.since_start, start), c.expected);
  }
}

}  // namespace
}  // namespace orvo::models
