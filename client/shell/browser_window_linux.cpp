/*
 * Starts the browser as a child process on Linux, waits for it and ends it, and opens addresses
 * through xdg-open. Both kinds of child go through spawnQuietly, which detaches their standard
 * streams and gives them a process group. One thread is expected to sit in waitForEnd while
 * another may call close; they share the ended flag under a mutex, and the pid is reaped only
 * after that flag is set. Native dialogs are reported as unavailable, and the install facts come
 * from PATH, stat and one environment variable.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/logging/log.h"
#include "base/platform/files.h"
#include "client/shell/browser_choice.h"
#include "client/shell/browser_window.h"

extern char** environ;

namespace orvo::shell {
namespace {

std::optional<std::string> findOnPath(std::string_view program) {
  const std::string path = platform::environment("PATH");
  std::size_t start = 0;
  // With "/usr/bin::/bin" the steps give "/usr/bin", an empty folder that is skipped, then "/bin".
  // The last piece ends at path.size(), which puts start one past it and stops the loop; an empty
  // PATH ends after one empty piece.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;  // the working folder is never searched
    const std::string candidate = folder + "/" + std::string(program);
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because a directory can pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<pid_t> spawnQuietly(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings = {executable};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_strings, which must stay alive and unchanged until posix_spawn
  // returns. The list has to end with a null pointer.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 are opened on /dev/null in the child, so its output does not mix with this
  // program's and it cannot read this program's input.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that the browser's helpers can be ended with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why close can pass m_pid
  // to killpg.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) return fail("cannot start " + executable + ": " + std::strerror(rc));
  return pid;
}

class LinuxBrowserProcess final : public BrowserProcess {
 public:
  explicit LinuxBrowserProcess(pid_t pid) : m_pid(pid) {}

  End waitForEnd() override {
    // Waits without reaping first: until the pid is reaped, `close` cannot signal a stranger
    // that was given the same number.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      // Setting the flag under the lock, before waitpid below, means that a close holding the lock
      // with m_ended still false has a pid that is not yet reaped.
      std::lock_guard lock(m_mutex);
      m_ended = true;
    }
    m_ended_changed.notify_all();
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return {.status = WEXITSTATUS(status)};
    // Follows the shell convention: a browser ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    return {.status = 128 + WTERMSIG(status), .killed = true};
  }

  void close(std::chrono::milliseconds patience) override {
    std::unique_lock lock(m_mutex);
    if (m_ended) return;
    ::kill(m_pid, SIGTERM);
    // Waiting releases the mutex, so waitForEnd can set the flag meanwhile. After the patience
    // runs out the lock is held again, and the whole group is killed, helpers included.
    if (m_ended_changed.wait_for(lock, patience, [this] { return m_ended; })) return;
    log::warn("The browser did not close; ending it");
    ::killpg(m_pid, SIGKILL);
  }

  // A window manager decides about an X11 window's visibility; the page's own state does not
  // depend on it.
  void hide() override { log::debug("Hide requested; the app-mode window stays on this system"); }
  void show() override {}
  void* dialogOwner() override { return nullptr; }

 private:
  pid_t m_pid;
  std::mutex m_mutex;
  std::condition_variable m_ended_changed;
  bool m_ended = false;
};

}  // namespace

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::string& executable,
                                                              const std::vector<std::string>& args) {
  auto pid = spawnQuietly(executable, args);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<LinuxBrowserProcess>(*pid);
}

Result<void> openInDefaultBrowser(const std::string& address) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return fail("xdg-open is not installed");
  auto pid = spawnQuietly(*opener, {address});
  if (!pid) return std::unexpected(pid.error());
  // The opener is a child as well: without a waitpid it would stay a zombie. A detached thread
  // collects it, so the caller does not wait and success means only that xdg-open was started.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool hasNativeDialogs() { return false; }

Result<std::string> nativeMessageDialog(const MessageDialogOptions&, void*) {
  return fail("no native dialogs on this system");
}

Result<std::string> nativeFolderDialog(std::string_view, void*) {
  return fail("no native dialogs on this system");
}

BrowserInstallFacts installFacts() {
  // Registered app paths and variable-named folders answer with nothing here, which leaves the
  // user's choice and the PATH search as sources.
  return {
      .chosen_by_user = platform::environment("ORVO_BROWSER"),
      .find_on_path = findOnPath,
      .registered_app_path = [](std::string_view) { return std::optional<std::string>(); },
      .folder = [](std::string_view) { return std::string(); },
      .is_file =
          [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
          },
  };
}

BrowserSystem thisSystem() { return BrowserSystem::Linux; }

}  // namespace orvo::shell
