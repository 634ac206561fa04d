/*
 * Starts a program in a session of its own and returns without waiting for it to finish;
 * startHelper is the same launch with two fixed arguments.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "client/platform/handoff.h"

extern char** environ;

namespace orvo::platform {

Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_strings, which must stay unchanged until the spawn call has
  // returned.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reads from standard input end at once; output and error stay those of the launcher.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the helper outlives the launcher and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code, so the text comes from rc and not errno.
  if (rc != 0) return fail("start " + program.string() + ": " + std::strerror(rc), ErrorKind::Io);
  return {};
}

Result<void> startHelper(const std::filesystem::path& helper, const std::string& directory_argument,
                         const std::string& process_id) {
  return startDetached(helper, {directory_argument, process_id});
}

}  // namespace orvo::platform
