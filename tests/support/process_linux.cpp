/*
 * Starts, watches and ends child processes for tests through POSIX calls. runProcess merges an
 * environment, spawns the program with both output streams on pipes, gathers them under one
 * deadline and turns the wait status into an exit code. The two process classes keep only a
 * process number. That number stays reserved until the child has been waited for, so signals must
 * come before the wait.
 */
#include "tests/support/process.h"

#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvo::test {

ProcessResult runProcess(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both lists ends up set to the value from
  // options.env.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // envp and argv point into these strings, so neither vector of strings may change again before
  // the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies at 1 and 2 lose
  // the flag and stay open. A stray write end in some other child would hold back the end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  // Both pipes are read in one loop, so a child that fills one stream while the other is quiet
  // does not block.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // An interrupted poll goes round again with the time that is left. A poll that times out
    // returns 0 with no events set, and the next round finds the deadline passed.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  if (killed) result.err += "\n[killed after timeout]";
  return result;
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::int64_t currentProcessId() { return ::getpid(); }

std::int64_t endedProcessId() {
  pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from the
  // test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::string programName(const std::string& stem) { return stem; }

bool underWine() { return false; }

IdleProcess::IdleProcess() {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  m_id = child;
}

IdleProcess::~IdleProcess() {
  ::kill(static_cast<pid_t>(m_id), SIGKILL);
  ::waitpid(static_cast<pid_t>(m_id), nullptr, 0);
}

StartedProcess::StartedProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + args.at(0) + " failed");
  m_id = pid;
}

StartedProcess::~StartedProcess() { kill(); }

bool StartedProcess::kill() {
  if (m_reaped) return false;
  // Set before anything else, so a second call, such as the destructor's after an explicit kill(),
  // never signals a number that may belong to another process by then.
  m_reaped = true;
  // WNOHANG gives 0 while the child still runs; if it has ended, this same call reaps it.
  const bool running = ::waitpid(static_cast<pid_t>(m_id), nullptr, WNOHANG) == 0;
  if (running) {
    ::kill(static_cast<pid_t>(m_id), SIGKILL);
    ::waitpid(static_cast<pid_t>(m_id), nullptr, 0);
  }
  return running;
}

std::filesystem::perms shownMode(const std::filesystem::path&, unsigned mode) {
  // Drops the file type bits: 0100644 becomes 0644.
  return std::filesystem::perms(mode & 07777);
}

}  // namespace orvo::test
