/*
 * Starts programs with posix_spawn and lets the starter ask whether they still run. startHelper
 * goes through startDetached and drops the StartedProgram it gets, which does not stop the helper.
 * The child has its own session and an empty standard input, but shares the starter's output
 * streams.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/path_text.h"
#include "base/platform/handoff.h"

extern char** environ;

namespace orvo::platform {

Result<StartedProgram> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  // Owns the text that envp points into, so it is filled completely first: growing it later would
  // move the strings.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) {
      // The "=" makes the whole name match, so a new PATH does not drop PATH_EXTRA.
      return entry.starts_with(pair.first + "=");
    });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {pathText(program)};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the helper outlives the launcher and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno. It does not search PATH.
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("start " + pathText(program) + ": " + std::strerror(rc), ErrorKind::Io);
  return StartedProgram(-1, pid);
}

// A child that is never waited for stays a zombie, and a zombie still counts as running: the
// look reaps it.
bool StartedProgram::running() {
  // Once reaped, the process id may belong to another process, so it is not asked about again.
  if (m_ended) return false;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(m_id), &status, WNOHANG);
  // Zero means still running; the id, or -1 when there is no such child, counts as ended.
  if (r == 0) return true;
  m_ended = true;
  return false;
}

StartedProgram::~StartedProgram() = default;

Result<void> startHelper(const std::filesystem::path& helper, const std::string& directory_argument,
                         const std::string& process_id) {
  auto started = startDetached(helper, {directory_argument, process_id});
  if (!started) return fail(started.error());
  return {};
}

}  // namespace orvo::platform
