/*
 * Starts a program on Linux with posix_spawn and hands the read ends of its two output pipes to a
 * LinuxChild, which reads them, waits for the exit and closes its descriptors. A third pipe stays
 * on the launcher's side, so that one thread can end reads that block in others. Processor
 * counting and signal wording for the same interface sit alongside.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/path_text.h"
#include "base/platform/process.h"

extern char** environ;

namespace orvo::platform {

// A process pinned to processors 0 and 3 gets 2. hardware_concurrency may answer 0 when it cannot
// tell, hence the floor of 1.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int out, int err, int cancel_read, int cancel_write)
      : m_pid(pid), m_fds{out, err}, m_cancel{cancel_read, cancel_write} {}

  ~LinuxChild() override {
    closeStreams();
    ::close(m_cancel[0]);
    ::close(m_cancel[1]);
  }

  Result<std::size_t> read(Stream stream, char* buffer, std::size_t size) override {
    const int fd = m_fds[stream == Stream::Out ? 0 : 1];
    if (fd < 0) return std::size_t{0};
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_cancel[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("poll: ") + std::strerror(errno), ErrorKind::Io);
      }
      // The cut-off is checked before the data, so output still in the pipe is dropped once it is
      // set. Without it, poll woke for bytes or because the last writer closed, and then the read
      // below returns 0.
      if (fds[1].revents) return std::size_t{0};
      ssize_t n = ::read(fd, buffer, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(std::string("read: ") + std::strerror(errno), ErrorKind::Io);
      return static_cast<std::size_t>(n);
    }
  }

  Result<ExitStatus> wait() override {
    int status = 0;
    for (;;) {
      // This reaps the process, so wait succeeds only once: a second call would fail with ECHILD.
      if (::waitpid(m_pid, &status, 0) >= 0) break;
      if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno), ErrorKind::Io);
    }
    if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
    return ExitStatus{false, WTERMSIG(status)};
  }

  void cutOffStreams() override {
    // Nobody reads this byte, so the pipe stays readable and later reads end at once too.
    const char byte = 1;
    (void)!::write(m_cancel[1], &byte, 1);
  }

  void closeStreams() override {
    std::lock_guard lock(m_mutex);
    // The -1 lets the destructor repeat an earlier call harmlessly. Reads take no lock, so they
    // must have returned first.
    for (int& fd : m_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  pid_t m_pid;
  int m_fds[2];
  int m_cancel[2];
  std::mutex m_mutex;
};

}  // namespace

std::string signalName(long signal) {
  // Signal 11, "Segmentation fault", becomes "segmentation fault".
  std::string name = ::strsignal(static_cast<int>(signal));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& executable,
                                                          const std::filesystem::path& working_dir,
                                                          SpawnStep* failed_step) {
  SpawnStep ignored;
  SpawnStep& step = failed_step ? *failed_step : ignored;
  int out[2], err[2], cancel[2];
  step = SpawnStep::StdoutPipe;
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno), ErrorKind::Io);
  step = SpawnStep::StderrPipe;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::string("pipe: ") + std::strerror(errno), ErrorKind::Io);
  }
  step = SpawnStep::Start;
  if (::pipe2(cancel, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return fail(std::string("pipe: ") + std::strerror(errno), ErrorKind::Io);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order they are added. dup2 leaves its copies without
  // close-on-exec, so 1 and 2 survive the exec while the pipe ends themselves close.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // glibc 2.29+: the child changes folder itself, so the launcher's own folder never moves.
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  const std::string path = pathText(executable);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // Every descriptor of the launcher (its log, its lock, its sockets) is close-on-exec.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The launcher's write ends must go as well, or reads would wait for an end that never comes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number, so errno is not consulted here.
  if (rc != 0) {
    for (int fd : {out[0], err[0], cancel[0], cancel[1]}) ::close(fd);
    return fail("fork/exec " + path + ": " + std::strerror(rc), ErrorKind::Io);
  }
  return std::unique_ptr<ChildProcess>(new LinuxChild(pid, out[0], err[0], cancel[0], cancel[1]));
}

bool runningElevated() { return false; }

}  // namespace orvo::platform
