#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

struct ProcessResult {
  int exit_code = -1;  // the status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;  // args[0] is the program
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::vector<std::string> unset_env;
  std::chrono::seconds timeout{60};
};

// Runs a program to its end, capturing both streams; killed after the timeout.
ProcessResult runProcess(const RunOptions& options);

// Sets (or, with no value, removes) a variable of this process's environment, which children
// inherit.
void setEnvironment(const std::string& name, const std::optional<std::string>& value);

// This process's number.
std::int64_t currentProcessId();

// The number of a process that has ended: a child started and waited for.
std::int64_t endedProcessId();

// True under Wine, whose Windows differs from the real one in places (its TLS checks no
// certificate that the program does not check itself).
bool underWine();

// A process that runs, doing nothing, until this object ends it.
class IdleProcess {
 public:
  IdleProcess();
  ~IdleProcess();
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;
  std::int64_t id() const { return m_id; }

 private:
  std::int64_t m_id = 0;
  std::intptr_t m_handle = 0;
};

// A program started and left running, its streams going nowhere, until it ends or is killed.
class StartedProcess {
 public:
  explicit StartedProcess(const std::vector<std::string>& args);  // args[0] is the program
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  // Ends it at once (SIGKILL, TerminateProcess) and waits for it; false when it had already ended.
  bool kill();

 private:
  std::int64_t m_id = 0;
  std::intptr_t m_handle = 0;
  bool m_reaped = false;
};

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The permission bits that a file of this name installed with `mode` shows here. Windows keeps
// only a read-only attribute, which its C runtime shows for owner, group and others alike, and
// it counts programs (.exe, .bat, .cmd, .com) as executable.
std::filesystem::perms shownMode(const std::filesystem::path& file, unsigned mode);

#ifdef _WIN32
// Holds `file` from another process, as a virus scanner or the game would, for `ms`: `holder`
// is the test program that does it. Returns once the file is held; the future ends with it.
std::future<ProcessResult> holdFile(const std::string& holder, const std::filesystem::path& file, int ms);
#endif

// The file name of a program of this build on this platform ("name.exe" on Windows).
std::string programName(const std::string& stem);

}  // namespace orvo::test
