/*
 * Runs the launcher's game supervision against a real test program, and its reports against a real
 * or a canned service. The Game fixture joins a supervisor, a crash reporter and a fake shell over
 * one settings store, while environment variables tell the test program how to behave. A test
 * launches the game, blocks in waitEnd until the supervisor signals the end, and then reads the
 * log, the dialogs and the events. Further tests drive the game log, the line splitter and the
 * health reporter directly, without a game.
 */
#include <cstdint>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "client/game/launcher.h"
#include "client/health/health_reporter.h"
#include "client/shell/fake_shell.h"
#include "tests/support/canned_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/regex_match.h"
#include "tests/support/service_process.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A launcher with a game folder holding our test game as tolvenar.exe.
struct Game : test::LayoutStore {
  // The values stand in TOML's single quotes, which take backslashes literally, so a Windows path
  // needs no escaping; a value holding a single quote would break the file.
  explicit Game(const fs::path& root, const std::string& server = "http://127.0.0.1:1",
                const std::string& key = "secret-api-key-1234")
      : LayoutStore(root, "game-folder = '" + pathText(root / "game") + "'\nserver = '" + server +
                              "'\nsecret-key = '" + key + "'\n"),
        folder(root / "game") {
    fs::create_directories(folder);
    fs::copy_file(ORVO_TEST_GAME, folder / "tolvenar.exe");
    // Built before the reporter, which takes the address of this supervisor's game log. The
    // callbacks reach the reporter through `this` when they run, so it may still be null here, but
    // it has to be set before a game is launched.
    supervisor = std::make_unique<GameSupervisor>(SupervisorOptions{
        .store = store.get(),
        .emit_ready =
            [this](bool ready) {
              // The supervisor may call this from another thread than the test's; the lock pairs
              // with the one in waitEnd, so the wait cannot miss the event.
              std::lock_guard lock(mutex);
              events.push_back(ready);
              changed.notify_all();
            },
        .on_error_exit = [this] { reporter->sendCrashReport(); },
        .on_end =
            [this](bool exited, long code, double seconds) {
              // Null in the tests that do not set it. The version is always "1.0", so a test that
              // looks at the service's figures has to publish that release.
              if (statistics)
                statistics->report(health::sessionEvent("1.0", exited, code, seconds));
            },
        .grace = std::chrono::milliseconds(500),
    });
    // The platform is fixed rather than taken from the machine, so the tests can compare the arch
    // and os of a request with constants on every system.
    reporter = std::make_unique<CrashReporter>(CrashReporterOptions{
        .store = store.get(),
        .shell = [this] { return &shell; },
        .version = "0.1.0-1",
        .platform_name = "amd64",
        .platform = {"linux", "x86_64"},
        .http = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(2)},
        .game_log = &supervisor->gameLog(),
        .process_start = std::chrono::steady_clock::now(),
    });
  }

  // Waits until the run has ended ("GameIsReady" true).
  void waitEnd() {
    // The last event counts, not just one of them: a start emits false and the end emits true. On
    // a timeout the ASSERT leaves this function but not the calling test, which goes on with its
    // own checks.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [this] { return !events.empty() && events.back(); }));
  }

  fs::path folder;
  shell::FakeShell shell;
  std::unique_ptr<GameSupervisor> supervisor;
  std::unique_ptr<CrashReporter> reporter;
  // Set after construction by the test that wants it; on_end looks at it again at the end of each
  // run.
  std::unique_ptr<health::HealthReporter>
      statistics;  // runs reported as the launcher does, when set
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> events;
};

// Tells the test game what to do and how to end. The game gets its environment when it is started,
// so this has to exist before LaunchGame. The destructor does not put earlier values back, so two
// of these must not be nested.
struct ScopedEnv {
  ScopedEnv(const char* mode, const char* code) {
    test::setEnvironment("ORVO_TEST_GAME_MODE", mode);
    test::setEnvironment("ORVO_TEST_GAME_EXIT", code);
  }
  ~ScopedEnv() {
    test::setEnvironment("ORVO_TEST_GAME_MODE", std::nullopt);
    test::setEnvironment("ORVO_TEST_GAME_EXIT", std::nullopt);
  }
};

// The crash reports the service stored, newest first: the request's arch and the report's JSON.
struct StoredReport {
  std::string arch;
  nlohmann::json report;
};
// Asks the service's own command line tool twice over: the list gives one tab-separated row for
// each report, and the row's first cell is the id with which the whole report is then fetched.
std::vector<StoredReport> storedCrashReports(const fs::path& data) {
  std::vector<StoredReport> out;
  std::istringstream rows(test::serviceTool({"crashes", "list", "--data", pathText(data)}));
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> fields;
    std::istringstream cells(row);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    // The arch is the fifth cell. getline yields no field for an empty cell at the end of a row,
    // so a row without an arch comes out one short and is skipped.
    if (fields.size() < 5) continue;
    out.push_back({fields[4], nlohmann::json::parse(test::serviceTool(
                                  {"crashes", "show", "--data", pathText(data), fields[0]}))});
  }
  return out;
}

TEST(SupervisorTest, OutputLinesExitCodesAndTheCrashQuestionFromATable) {
  struct Case {
    const char* code;
    bool question;
    const char* exit_log;
  };
  // Windows keeps the whole exit code; a Linux process may also end by a signal.
  const std::vector<Case> cases = {
      {"0", false, nullptr},
      {"1", true, "exit status 1"},
      test::kWindows ? Case{"65536", true, "exit status 0x10000"} : Case{"kill", true, "signal: killed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::TempDir root;
    test::LogCapture logs;
    Game game(root.path());
    // With "No" the question is still asked and recorded, but no report is sent to the unreachable
    // default server.
    game.shell.answerNextDialog(std::string("No"));
    ScopedEnv env("lines", c.code);
    EXPECT_TRUE(game.supervisor->GameIsReady().value());
    ASSERT_TRUE(game.supervisor->LaunchGame());
    game.waitEnd();
    EXPECT_THAT(game.events, ElementsAre(false, true));
    const std::string log = game.supervisor->gameLog().copy();
    EXPECT_THAT(log, HasSubstr("a\n"));
    EXPECT_THAT(log, HasSubstr("err line\r\n"));
    EXPECT_THAT(log, HasSubstr("long " + std::string(100000, 'x') + "\n"));
    EXPECT_THAT(log, HasSubstr("bad \xff\xfe bytes"));
    // The two streams are read side by side, so only the order within each one is fixed: without
    // the stderr line, the log is stdout's lines in order, the unfinished last one dropped.
    std::string stdout_only = log;
    // The stderr line may stand anywhere between the stdout lines, so it is cut out by position
    // before the rest is compared as a whole.
    const std::size_t err_at = stdout_only.find("err line\r\n");
    ASSERT_NE(err_at, std::string::npos);
    stdout_only.erase(err_at, std::string("err line\r\n").size());
    EXPECT_EQ(stdout_only, "a\nlong " + std::string(100000, 'x') + "\nbad \xff\xfe bytes <tag> & \"q\"\n");
    EXPECT_EQ(log.size(), 2 + 10 + 100006 + std::string("bad \xff\xfe bytes <tag> & \"q\"\n").size());
    // Each line is also a log event of its own, with its line ending kept: stdout at debug level,
    // stderr at error level.
    auto out = logs.withMessage("a\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["level"], "debug");
    EXPECT_EQ(out[0]["output"], "stdout");
    auto err = logs.withMessage("err line\r\n");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], "error");
    EXPECT_EQ(err[0]["output"], "stderr");
    auto exited = logs.withMessage("Game process exited with error");
    ASSERT_EQ(exited.size(), c.exit_log ? 1u : 0u);
    if (c.exit_log) {
      EXPECT_EQ(exited[0]["error"], c.exit_log);
    }
    // Nothing more is waited for after waitEnd, so this holds only while the supervisor asks its
    // question before it emits the closing true.
    ASSERT_EQ(game.shell.dialogs.size(), c.question ? 1u : 0u);
    if (c.question) {
      EXPECT_EQ(game.shell.dialogs[0].title, "Send crash report?");
      EXPECT_EQ(game.shell.dialogs[0].message,
                "The game process exited with an error. Do you want to send a crash report?");
    }
    EXPECT_TRUE(game.supervisor->GameIsReady().value());
  }
  // A small code such as 1 is written in decimal, as in the table above; 65536 is written in
  // hexadecimal.
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  // A Windows status code arrives as a DWORD, which a 32-bit long holds as a negative number.
  EXPECT_EQ(exitStatusText(static_cast<std::int32_t>(0xC0000005u)), "exit status 0xc0000005");
}

TEST(SupervisorTest, OneRunAtATimeAndNoRunWithoutAGame) {
  test::TempDir root;
  test::LogCapture logs;
  Game game(root.path());
  ScopedEnv env("wait", "0");
  // The game runs until the test lets it end.
  const fs::path release = root.path() / "let-the-game-end";
  // ScopedEnv does not cover this variable, so the test has to clear it itself, and only once the
  // game has ended.
  test::setEnvironment("ORVO_TEST_GAME_RELEASE", pathText(release));
  Result<void> first, second;
  // Two launches race on purpose: the check for a running game and the start must be one step, or
  // both threads could get past the check.
  std::thread a([&] { first = game.supervisor->LaunchGame(); });
  std::thread b([&] { second = game.supervisor->LaunchGame(); });
  // The results are plain variables written by the threads, so they may be read only after both
  // joins.
  a.join();
  b.join();
  EXPECT_NE(first.has_value(), second.has_value()) << "exactly one launch starts the game";
  // Which thread wins is open, so the error is taken from whichever result failed.
  EXPECT_EQ((first ? second : first).error().text(), "Game is already running");
  EXPECT_FALSE(game.supervisor->GameIsReady().value());
  EXPECT_FALSE(game.supervisor->LaunchGame()) << "still running";
  // Creating the file is the signal that lets the waiting game end.
  test::writeText(release, "");
  game.waitEnd();
  test::setEnvironment("ORVO_TEST_GAME_RELEASE", std::nullopt);
  // The two refused launches left no events: there is one false and one true, both from the run
  // that started.
  EXPECT_THAT(game.events, ElementsAre(false, true));
  EXPECT_TRUE(game.supervisor->GameIsReady().value());

  // Readiness follows the file on disk: the same supervisor that was ready a moment ago is not
  // once the program is gone.
  fs::remove(game.folder / "tolvenar.exe");
  EXPECT_FALSE(game.supervisor->GameIsReady().value());
  auto missing = game.supervisor->LaunchGame();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("tolvenar.exe"));
  // The capture spans the whole test, so a count of one also shows that the launches refused as
  // already running do not log this error.
  EXPECT_EQ(logs.withMessage("Error running game starting command").size(), 1u);
  EXPECT_EQ(game.events.size(), 2u) << "no event for a launch that did not start";
}

#ifdef _WIN32
// A game folder that Windows cannot start a program from: the failure names the limit and what to
// do, before Windows' own error could say less.
TEST(SupervisorTest, AGameFolderTooLongForWindowsToStartFromNamesTheLimit) {
  test::TempDir root;
  Game game(root.path());
  // The two names and the separator between them make 241 characters, and the temporary folder and
  // "game" bring the path past the limit, while each name stays below the 255 one name may have.
  // The extended form is needed because ordinary file calls stop at about the same length.
  const fs::path deep = extendedPath(root.path() / "game" / std::string(120, 'a') / std::string(120, 'b'));
  fs::create_directories(deep);
  fs::copy_file(ORVO_TEST_GAME, deep / "tolvenar.exe");
  config::Config settings = game.store->GetConfig();
  // The setting holds the plain path, as a user would enter it, not the extended one used to make
  // the folder.
  settings.game_folder = pathText(root.path() / "game" / std::string(120, 'a') / std::string(120, 'b'));
  ASSERT_TRUE(game.store->Save(settings));
  test::LogCapture logs;
  auto started = game.supervisor->LaunchGame();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("Windows starts programs only from folders of up to 258 characters"));
  EXPECT_THAT(started.error().text(), HasSubstr("move the game folder to a shorter path"));
  EXPECT_EQ(logs.withMessage("Error running game starting command").size(), 1u);
}
#endif

TEST(SupervisorTest, TheGameCommandNamesAFileBelowTheGameFolder) {
  test::TempDir root;
  Game game(root.path());
  // The file exists, so the row that uses it fails because of where the command is looked for, not
  // because nothing is there.
  const std::string outside = pathText(fs::absolute(ORVO_TEST_GAME));
  struct Case {
    std::string command;
    bool ready;
  } cases[] = {
      {"tolvenar.exe", true},
      {"/tolvenar.exe", true},           // a root in front stays below the folder
      {outside, false},                  // an absolute path elsewhere is looked for below it too
      {"bin/../tolvenar.exe", true},     // cleaned
      {"tolvenar.exe --windowed", false},  // a file name, not a command line
      {"", true},                        // the folder itself
  };
  // One supervisor serves all the rows, so it has to read the command from the store at each call;
  // a command remembered from its construction would fail the rows that expect false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    config::Config settings = game.store->GetConfig();
    settings.game_cmd = c.command;
    ASSERT_TRUE(game.store->Save(settings));
    EXPECT_EQ(game.supervisor->GameIsReady().value(), c.ready);
  }
}

#ifndef _WIN32
// Each step of a start that fails is reported under its own text. The process runs out of
// descriptors at the step the case names: all are taken, then `free` of them given back.
TEST(SupervisorTest, AFailedStartNamesTheStepThatFailed) {
  // A pipe takes two descriptors. With none free the stdout pipe fails; with 2 it is made and the
  // stderr pipe fails; with 4 both are made and starting the program is what fails.
  struct Case {
    int free;
    const char* message;
  } cases[] = {
      {0, "Error getting stdout pipe"},
      {2, "Error getting stderr pipe"},
      {4, "Error running game starting command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::TempDir root;
    Game game(root.path());
    // The block runs in a child process, so the lowered limit and the used-up descriptors do not
    // reach the other tests. The Game is built before it, while descriptors can still be had. The
    // child's exit code carries the result: 0 means that the launch failed and logged the expected
    // text once.
    EXPECT_EXIT(
        {
          test::LogCapture logs;
          rlimit limit = {};
          limit.rlim_cur = limit.rlim_max = 256;
          ::setrlimit(RLIMIT_NOFILE, &limit);
          std::vector<int> taken;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
          for (int i = 0; i < c.free && !taken.empty(); ++i) {
            ::close(taken.back());
            // Dropped from the list as well, or the loop after the launch would close a number
            // that may by then belong to something else.
            taken.pop_back();
          }
          const bool failed = !game.supervisor->LaunchGame();
          for (int fd : taken) ::close(fd);
          std::_Exit(failed && logs.withMessage(c.message).size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
#endif

// The helper inherits the game's output streams, so they do not reach their end when the game
// exits. The supervisor has to stop reading after its grace time, 500 ms in this fixture, instead
// of waiting for the helper.
TEST(SupervisorTest, StreamHeldOpenByAChildIsCutOffAfterTheGameExits) {
  test::TempDir root;
  Game game(root.path());
  ScopedEnv env("linger", "0");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(game.supervisor->LaunchGame());
  game.waitEnd();
  // Far above the grace time, to allow for a slow machine, yet below the 30 seconds after which
  // waitEnd gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_THAT(game.supervisor->gameLog().copy(), HasSubstr("starting a helper"));
}

TEST(SupervisorTest, GameLogKeepsOnlyTheNewestOutput) {
  // The 30 lines come to 230 bytes (10 of 7 and 20 of 8), so the limit of 100 is passed more than
  // once. While growing, the log may hold a quarter more than the limit plus one line of 8 bytes;
  // a copy has to fit in 100 with its marker included.
  GameLog log(100);
  for (int i = 0; i < 30; ++i) {
    log.append("line " + std::to_string(i) + "\n");
    // Trimmed as it grows, not only in the copies taken of it.
    EXPECT_LE(log.held(), 125u + 8u);
  }
  const std::string kept = log.copy();
  EXPECT_TRUE(kept.starts_with(GameLog::kDroppedMarker));
  EXPECT_LE(kept.size(), 100u);
  EXPECT_TRUE(kept.ends_with("line 29\n"));
  // Trimming several times must not stack the markers: one at the front stands for everything
  // dropped.
  EXPECT_EQ(kept.substr(GameLog::kDroppedMarker.size()).find("[earlier"), std::string::npos);
  // Clearing also forgets that output was dropped, so the copy is empty rather than a lone marker.
  log.clear();
  EXPECT_EQ(log.copy(), "");

  test::TempDir root;
  Game game(root.path());
  ScopedEnv env("flood", "0");
  ASSERT_TRUE(game.supervisor->LaunchGame());
  game.waitEnd();
  const std::string flooded = game.supervisor->gameLog().copy();
  // The supervisor's own log has a limit of 16 MiB, and here too the marker counts towards it.
  EXPECT_LE(flooded.size(), 16u * 1024 * 1024);
  EXPECT_TRUE(flooded.starts_with(GameLog::kDroppedMarker));
  EXPECT_TRUE(flooded.ends_with("last line\n"));
}

TEST(LineSplitterTest, LinesFromATableWhateverTheChunks) {
  const std::string cut = std::string(LineSplitter::kCutMarker);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"lines keep their line feed", "ab\ncd\r\n", {"ab\n", "cd\r\n"}},
      {"unfinished last line waits", "ab\ncd", {"ab\n"}},
      {"exactly the limit", "12345678\n", {"12345678\n"}},
      {"one over the limit", "123456789\nnext\n", {"12345678" + cut, "next\n"}},
      {"endless line is cut once", "1234567890" + std::string(1000, 'x') + "\nafter\n", {"12345678" + cut, "after\n"}},
      {"endless line never ended", std::string(5000, 'y'), {"yyyyyyyy" + cut}},
      {"empty lines", "\n\n", {"\n", "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A line must come out the same however the reads fall: byte by byte, in threes that split
    // lines and endings, and as one piece, for which size() + 1 is always enough.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
      SCOPED_TRACE(chunk);
      // The limit of 8 does not count the line feed: "12345678\n" passes whole, while
      // "123456789\n" gives its first 8 characters and the marker, and the rest is dropped up to
      // the line feed. The cut line is handed over as soon as the limit is passed, so an endless
      // line shows up even if it never ends.
      LineSplitter splitter(8);
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < c.input.size(); at += chunk) {
        splitter.feed(std::string_view(c.input).substr(at, chunk), [&](std::string_view l) { lines.emplace_back(l); });
      }
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST(SupervisorTest, AnEndlessLineIsCutAndTheNextOneKept) {
  test::TempDir root;
  Game game(root.path());
  ScopedEnv env("longline", "0");
  ASSERT_TRUE(game.supervisor->LaunchGame());
  game.waitEnd();
  // The supervisor cuts a line at 1 MiB. "last" follows the marker directly, so the endless line's
  // remainder and its line feed are gone.
  EXPECT_EQ(game.supervisor->gameLog().copy(),
            std::string(1024 * 1024, 'L') + std::string(LineSplitter::kCutMarker) + "last\n");
}

TEST(CrashReportFlowTest, ReportReachesTheRealServiceEscapedAndWithoutTheKey) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  std::string key = test::addServiceKey(data, "launcher");
  test::ServiceProcess service(data);
  test::TempDir root;
  test::LogCapture logs;
  Game game(root.path(), service.url() + "/", key);
  game.shell.answerNextDialog(std::string("Yes"));
  ScopedEnv env("lines", "1");
  ASSERT_TRUE(game.supervisor->LaunchGame());
  game.waitEnd();
  // The doubled slash of a server setting ending in "/" reaches the service as it is: 404.
  auto refused = logs.withMessage("Received non-200 response from server after sending crash report");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0]["code"], 200);

  // A second game with its own folder and settings but the same service and key. The environment
  // set above still holds, so this run fails with exit code 1 too.
  Game fixed(root.path() / "second", service.url(), key);
  fixed.shell.answerNextDialog(std::string("Yes"));
  ASSERT_TRUE(fixed.supervisor->LaunchGame());
  fixed.waitEnd();
  EXPECT_EQ(logs.withMessage("Crash report sent successfully").size(), 1u);
  auto reports = storedCrashReports(data);
  // Two reports were sent and one is stored: the refused one left nothing behind.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].arch, "x86_64");
  EXPECT_EQ(reports[0].report["platform"], "amd64");
  EXPECT_EQ(reports[0].report["target"], "tolvenar");
  EXPECT_EQ(reports[0].report["version"], "0.1.0-1");
  const std::string stored_log = reports[0].report["log"].get<std::string>();
  EXPECT_THAT(stored_log, HasSubstr("<tag> & \"q\"\n"));
  // Each of the two bytes that are not UTF-8, 0xFF and 0xFE, has become one U+FFFD, which is EF BF
  // BD in UTF-8; JSON could not carry them as they were.
  EXPECT_THAT(stored_log, HasSubstr("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
  EXPECT_THAT(reports[0].report["date"].get<std::string>(), test::FullyMatches(
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? [+-][0-9]{4} [-+A-Za-z0-9]+ m=\\+[0-9]+\\.[0-9]{9}"));
  const std::string report_json = fixed.reporter->generateCrashReport().value();
  // The stored report was read back through a JSON parser, which undoes escapes, so the escaping
  // of "<", ">" and "&" can be seen only in the raw text.
  EXPECT_THAT(report_json, HasSubstr("\\u003ctag\\u003e \\u0026 \\\"q\\\""));
  EXPECT_THAT(report_json, Not(HasSubstr(key)));
  // The capture covers both runs, so the key must not show up in the log of the refused request
  // either.
  EXPECT_THAT(logs.text(), Not(HasSubstr(key)));
}

TEST(CrashReportFlowTest, OutcomesFromATable) {
  struct Case {
    const char* name;
    std::string answer;          // of the service
    Result<std::string> dialog;  // the user's answer
    std::string message;         // the last log event
    bool requested;
  } cases[] = {
      {"user says no", "", std::string("No"), "", false},
      {"dialog fails", "", fail("no window"), "Error getting user response to send crash report", false},
      {"500 with a body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\nConnection: close\r\n\r\nboom", std::string("Yes"),
       "Received non-200 response from server after sending crash report", true},
      {"service stalls", std::string(test::CannedServer::kHold), std::string("Ok"),
       "Failed to send crash report request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CannedServer peer([&](const std::string&) { return c.answer; });
    test::TempDir root;
    test::LogCapture logs;
    // The key is empty here, and the header is then still sent, without a value, as the check on
    // X-API-Key below expects.
    Game game(root.path(), peer.url(), "");
    game.shell.answerNextDialog(c.dialog);
    // Called directly, without a game run. The requests are read right after it, so it must not
    // return before the service has answered or the 2 second stall limit of the fixture has ended
    // the wait.
    game.reporter->sendCrashReport();
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), c.requested ? 1u : 0u);
    if (c.requested) {
      EXPECT_THAT(requests[0], ::testing::StartsWith("POST /orvo/crashreport?arch=x86_64&os=linux&target=tolvenar HTTP/1.1"));
      EXPECT_THAT(requests[0], HasSubstr("\r\nX-API-Key:\r\n"));
      EXPECT_THAT(requests[0], HasSubstr("Content-Type: application/json\r\n"));
    }
    if (!c.message.empty()) {
      auto last = logs.withMessage(c.message);
      ASSERT_EQ(last.size(), 1u);
      if (std::string(c.name) == "500 with a body") {
        EXPECT_EQ(last[0]["code"], 500);
        EXPECT_EQ(last[0]["body"], "boom");
      }
    } else {
      // The question comes first: after a "No" the report is not even put together.
      EXPECT_TRUE(logs.withMessage("Crash report generated").empty());
    }
  }
}

// Each game run reaches the service as a session of the release played, saying how it ended: the
// signal that ended it, or on Windows the exception's code. With sharing off, nothing is sent.
TEST(GameStatisticsTest, EachRunIsReportedWithHowItEndedAndNothingWhenSharingIsOff) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  test::writeText(dir / "release" / "tolvenar.exe", "game\n");
  // Published before the service starts, so that the sessions, reported as version "1.0", belong
  // to a release it knows.
  test::serviceTool(
      {"publish", "--data", pathText(data), "tolvenar", "1.0", pathText(dir / "release")});
  const std::string key = test::addServiceKey(data, "launcher");
  test::ServiceProcess service(data);
  test::TempDir root;
  Game game(root.path(), service.url(), key);
  // Gathering for 0 ms means that an event need not wait for others before it is sent.
  game.statistics = std::make_unique<health::HealthReporter>(
      health::HealthReporterOptions{.store = game.store.get(),
                                    .folder = game.store->settingsFolder(),
                                    .gather = std::chrono::milliseconds(0)});
#ifdef _WIN32
  const std::vector<std::string> ends = {"0", "3", "crash"};
  const std::string crash_signals = "0xC0000005 1";
#else
  const std::vector<std::string> ends = {"0", "3", "crash", "kill"};
  const std::string crash_signals = "SIGKILL 1, SIGSEGV 1";
#endif
  for (const auto& end : ends) {
    ScopedEnv env("lines", end.c_str());
    // Without this, the true left by the run before could satisfy waitEnd at once.
    game.events.clear();
    ASSERT_TRUE(game.supervisor->LaunchGame());
    game.waitEnd();
  }
  ASSERT_TRUE(game.statistics->drained(std::chrono::seconds(30)));
  const std::string health =
      test::serviceTool({"releases", "health", "--data", pathText(data), "tolvenar"});
  // In this pattern " +" means one or more spaces, not a plus sign. The count is the number of
  // runs: 4, or 3 on Windows, which has no "kill" run.
  EXPECT_THAT(health,
              ::testing::ContainsRegex("\n  sessions +" + std::to_string(ends.size()) + "\n"));
  // Only the run that ended with 3 counts as an error: 0 is a normal end, and the crashed and
  // killed runs are counted under their signals instead.
  EXPECT_THAT(health, HasSubstr("ended with an error     1"));
  EXPECT_THAT(health, HasSubstr("crash signals           " + crash_signals + "\n"));

  // Off: the run's end is not even queued, and the service hears of no statistics again.
  const auto requests = [&] {
    const std::string log = test::serviceLog(data);
    std::size_t n = 0;
    for (auto at = log.find("/orvo/health/events"); at != std::string::npos;
         at = log.find("/orvo/health/events", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = requests();
  // Not one for each run, because several events may travel in one request.
  EXPECT_GE(before, 1u);
  config::DownloadSettings settings = game.store->GetDownloadSettings();
  settings.share_statistics = false;
  ASSERT_TRUE(game.store->SaveDownloadSettings(settings));
  ScopedEnv env("lines", "crash");
  game.events.clear();
  ASSERT_TRUE(game.supervisor->LaunchGame());
  game.waitEnd();
  // With no time to wait, this is true only if nothing is in the queue.
  EXPECT_TRUE(game.statistics->drained(std::chrono::seconds(0)));
  // Gives a request sent in spite of the setting time to reach the service's log before it is
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requests(), before);
  EXPECT_FALSE(fs::exists(game.store->settingsFolder() / "health-events.jsonl"));
}

// While the service cannot be reached, statistics wait on disk, the newest few of them, and go at
// a later start; a self-update noted before the helper ran is told as it turned out.
TEST(GameStatisticsTest, WhatCouldNotBeSentWaitsForALaterStartAndSelfUpdatesAreToldAsTheyEnded) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  test::writeText(dir / "release" / "tolvenar.exe", "game\n");
  for (const char* v : {"1.0", "2.0"}) {
    test::serviceTool(
        {"publish", "--data", pathText(data), "tolvenar", v, pathText(dir / "release")});
  }
  for (const char* v : {"0.1.0", "0.2.0"}) {
    test::serviceTool(
        {"publish", "--data", pathText(data), "orvo-updater-client", v, pathText(dir / "release")});
  }
  const std::string key = test::addServiceKey(data, "launcher");
  // Offline: nothing answers at the service's address.
  test::TempDir root;
  test::LayoutStore layout(root.path(),
                           "server = 'http://127.0.0.1:1'\nsecret-key = '" + key + "'\n");
  // The options hold a pointer to the store, so the later reporters built from them see the new
  // server address once it is saved.
  const health::HealthReporterOptions options{.store = layout.store.get(),
                                              .folder = layout.store->settingsFolder(),
                                              .capacity = 3,
                                              .gather = std::chrono::milliseconds(0),
                                              .retry = std::chrono::seconds(1)};
  {
    // Five sessions go into a queue of 3: the two of "1.0" are the oldest and drop out, and the
    // three of "2.0" stay. The note about the self-update takes no place in the queue, or fewer
    // than three sessions would arrive later.
    health::HealthReporter offline(options);
    for (int i = 0; i < 5; ++i)
      offline.report(health::sessionEvent(i < 2 ? "1.0" : "2.0", true, 0, 60));
    offline.selfUpdateStarting("0.1.0", "0.2.0");
    EXPECT_FALSE(offline.drained(std::chrono::milliseconds(500)));
  }
  // Read after the reporter is gone, so these lines are what a later start will find. Each event
  // is one line.
  const std::string queued = test::readText(layout.store->settingsFolder() / "health-events.jsonl");
  EXPECT_EQ(std::count(queued.begin(), queued.end(), '\n'), 3) << queued;

  test::ServiceProcess service(data);
  config::Config settings = layout.store->GetConfig();
  settings.server = service.url();
  ASSERT_TRUE(layout.store->Save(settings));
  {
    // A new reporter over the same folder stands for the next start; it takes up the queue without
    // a call to report.
    health::HealthReporter online(options);
    ASSERT_TRUE(online.drained(std::chrono::seconds(30)));
  }
  const std::string game =
      test::serviceTool({"releases", "health", "--data", pathText(data), "tolvenar"});
  // The table has a column for each release, the newest first, so this 3 belongs to "2.0".
  EXPECT_THAT(game, ::testing::ContainsRegex("\n  sessions +3 "))
      << "only the newest three were kept";
  {
    health::HealthReporter online(options);
    // Settles the note that the offline reporter left on disk: the launcher now runs the version
    // it was to become, so the update counts as done.
    online.settleSelfUpdate("0.2.0", false);
    ASSERT_TRUE(online.drained(std::chrono::seconds(30)));
  }
  const std::string launcher =
      test::serviceTool({"releases", "health", "--data", pathText(data), "orvo-updater-client"});
  EXPECT_THAT(launcher,
              ::testing::ContainsRegex("\n  self-updates +1 +0\n  self-update rollbacks +0 +0\n"));

  // A launcher put back by the helper tells of the roll-back once.
  {
    health::HealthReporter online(options);
    online.selfUpdateStarting("0.1.0", "0.2.0");
    online.settleSelfUpdate("0.1.0", true);
    // The first call uses up the note, so this repeat has nothing left to tell.
    online.settleSelfUpdate("0.1.0", true);
    ASSERT_TRUE(online.drained(std::chrono::seconds(30)));
  }
  // The attempt that was rolled back counts as a self-update as well, so the figures go from 1 and
  // 0 to 2 and 1. Both stand in the column of "0.2.0", the version that was tried, not of "0.1.0",
  // to which the launcher returned.
  EXPECT_THAT(
      test::serviceTool({"releases", "health", "--data", pathText(data), "orvo-updater-client"}),
      ::testing::ContainsRegex("\n  self-updates +2 +0\n  self-update rollbacks +1 +0\n"));
}

}  // namespace
}  // namespace orvo
