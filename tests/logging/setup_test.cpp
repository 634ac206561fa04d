/*
 * Runs the logger's start-up against a real settings file and checks where events end up: the log
 * file, stdout in console form, or stderr. Each test goes through runSetup, which writes the
 * settings, captures both standard streams, loads the store, sets up logging and emits one event
 * each at trace, debug and warn. Loading the store comes before the logger is configured, so its
 * own events appear on stderr. The logger's state is process-wide and is reset before runSetup
 * returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "client/config/config.h"
#include "base/logging/log.h"
#include "client/logging/setup.h"
#include "tests/support/fd_capture.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the start-up sequence of the logger against a settings file holding `toml`, with both
// standard streams captured; restores the default logger afterwards.
struct SetupRun {
  // The captured text of stdout and stderr, which the tests compare with the contents of the log
  // file.
  std::string out, err;
  std::filesystem::path exe_dir;
};

SetupRun runSetup(const test::TempDir& dir, const std::string& toml,
                  const std::function<void()>& after = [] {}) {
  // A folder name with a space and non-ASCII characters, so that the paths made from it must
  // survive the settings and the opening of files.
  test::StoreLayout layout{dir / "\u0416\u0443\u0440\u043d\u0430\u043b \u65e5\u5fd7"};
  std::filesystem::create_directories(layout.exe_dir());
  test::writeText(layout.settings_file(), toml);
  // The store is handed a plain pointer to this object, so it is declared outside the block and
  // outlives the store.
  auto protector = config::makePlatformProtector(layout.key_folder());
  SetupRun run{.exe_dir = layout.exe_dir()};
  {
    // Capturing starts before the store is created, because loading the settings already logs.
    test::FdCapture out(1), err(2);
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    log::setMinLevel(static_cast<std::int8_t>(log::Level::Trace));
    auto store = config::ConfigStore::create({.executable_dir = layout.exe_dir(),
                                              .settings_base = pathText(layout.base()),
                                              .protector = protector.get()});
    // Success is expected even when the log file cannot be opened, since the fallback test comes
    // through here as well.
    EXPECT_TRUE(log::setupLogging(*store));
    log::trace("trace event");
    log::debug("debug event");
    log::warn("warn event").str("target", "tolvenar");
    // Runs while the configured logger and both captures are still in place.
    after();
    // Lets go of the log file and restores the defaults before the captures end, so the callers
    // can read the file and the next run starts afresh.
    log::setDestination(log::makeFdSink(2), log::Format::Json);
    log::setMinLevel(static_cast<std::int8_t>(log::Level::Trace));
    run.out = out.finish();
    run.err = err.finish();
  }
  return run;
}

TEST(SetupLoggingTest, LogFileGetsJsonLinesAndSettingsEventsStayOnStderr) {
  test::TempDir dir;
  const auto log_path = dir / "\u0416\u0443\u0440\u043d\u0430\u043b \u65e5\u5fd7" / "logs.json";
  test::writeText(log_path, "{\"earlier\":true}\n");
  // Single quotes make TOML literal strings, in which the backslashes of a Windows path are not
  // escapes.
  auto run = runSetup(dir, "log-path = '" + pathText(log_path) + "'\nsecret-key = 'hunter2-secret'\n");

  const std::string file = test::readText(log_path);
  EXPECT_TRUE(file.starts_with("{\"earlier\":true}\n")) << "appends, never truncates";
  EXPECT_THAT(file, HasSubstr("\"message\":\"debug event\""));
  EXPECT_THAT(file, Not(HasSubstr("trace event"))) << "default level debug drops trace";
  EXPECT_THAT(file, Not(HasSubstr("Loaded configuration")));
  EXPECT_THAT(run.err, HasSubstr("\"message\":\"Loaded configuration\""));
  // The secret key is part of the loaded settings, so neither the early stderr events nor the file
  // may show it.
  EXPECT_THAT(run.err + file, Not(HasSubstr("hunter2-secret")));
  // With a log file in use, nothing is echoed to stdout.
  EXPECT_EQ(run.out, "");
}

TEST(SetupLoggingTest, StdoutMeansConsoleFormAndNoFile) {
  test::TempDir dir;
  auto run = runSetup(dir, "log-path = 'stdout'\n");
  // The word stdout selects the console and is not a file name: neither a file of that name nor
  // the default log.json may appear beside the executable.
  EXPECT_FALSE(std::filesystem::exists(run.exe_dir / "log.json"));
  EXPECT_FALSE(std::filesystem::exists(run.exe_dir / "stdout"));
  EXPECT_THAT(run.out, HasSubstr("WRN warn event target=\"tolvenar\""));
  EXPECT_THAT(run.out, Not(HasSubstr("{\"level\"")));
}

TEST(SetupLoggingTest, EmptyLogFileMeansLogJsonBesideTheExecutable) {
  test::TempDir dir;
  auto run = runSetup(dir, "log-path = ''\n");
  const auto expected = run.exe_dir / "log.json";
  // The level is followed directly by the time, so the notice carries no fields of its own.
  EXPECT_THAT(run.err, HasSubstr("\"level\":\"debug\",\"time\""));
  // The expected message goes through JSON's own escaping, since the path may hold backslashes on
  // Windows.
  EXPECT_THAT(run.err, HasSubstr("\"message\":" +
                                 nlohmann::json("log-file is empty, using " + pathText(expected)).dump()));
  EXPECT_THAT(test::readText(expected), HasSubstr("warn event"));
}

// The missing folder is not created. The failure is reported on stderr and the later events go to
// stdout, so they are not lost.
TEST(SetupLoggingTest, UnopenableLogFileFallsBackToConsole) {
  test::TempDir dir;
  auto run = runSetup(dir, "log-path = '" + pathText(dir / "nowhere" / "log.json") + "'\n");
  EXPECT_THAT(run.err, HasSubstr("\"message\":\"Error opening log file, logging to stdout only\""));
  EXPECT_THAT(run.out, HasSubstr("warn event"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(SetupLoggingTest, LogLevelSettingFiltersEvents) {
  // The last column tells an unusable level from one that merely drops events. "warning" is no
  // known name, so info applies and an error is logged. The empty text and "disabled" are valid
  // and silence even the warning.
  struct Case {
    const char* level;
    bool debug_kept, warn_kept, parse_error_logged;
  } cases[] = {
      {"WARN", false, true, false},  {"-1", true, true, false},      {"warning", false, true, true},
      {"disabled", false, false, false}, {"", false, false, false}, {"debug", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    test::TempDir dir;
    const auto log_path = dir / "log.json";
    runSetup(dir, "log-path = '" + pathText(log_path) + "'\nlog-level = '" + c.level + "'\n");
    const std::string file = test::readText(log_path);
    EXPECT_EQ(file.find("debug event") != std::string::npos, c.debug_kept);
    EXPECT_EQ(file.find("warn event") != std::string::npos, c.warn_kept);
    // The complaint is looked for in the log file, so the destination must already be in place
    // when the level is parsed.
    EXPECT_EQ(file.find("Error parsing log level, setting to info") != std::string::npos,
              c.parse_error_logged);
  }
}

}  // namespace
}  // namespace orvo
