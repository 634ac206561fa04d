/*
 * Runs a shell command as a child process and passes its output and its starts and stops to the
 * subscribed listeners. start spawns it with both output streams on one pipe and gives the other
 * end to a thread in readOutput, which forwards lines until the pipe ends, then reaps the child
 * and marks it stopped. stop sends signals and waits for that thread to notice the end. Listeners
 * are called with m_mutex held, so one that calls subscribe, unsubscribe, start or stop from its
 * callback would deadlock.
 */
#include "service/game_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/line_splitter.h"

#include "base/logging/log.h"

extern char** environ;

namespace orvo::service {
namespace {

std::string statusMessage(bool running) {
  return nlohmann::json{{"type", "status"}, {"status", running ? "running" : "stopped"}}.dump();
}

}  // namespace

GameServer::~GameServer() {
  stop();
  // A thread whose run has ended still counts as joinable, and destroying it in that state would
  // terminate the service, so the join is needed even when stop found nothing running.
  if (m_reader.joinable()) m_reader.join();
}

int GameServer::subscribe(Listener listener) {
  std::lock_guard lock(m_mutex);
  const int id = m_next_listener++;
  m_listeners[id] = std::move(listener);
  return id;
}

void GameServer::unsubscribe(int id) {
  std::lock_guard lock(m_mutex);
  m_listeners.erase(id);
}

// For output lines alone: status changes are sent by code that already holds m_mutex, which cannot
// be locked twice.
void GameServer::broadcast(const std::string& text) {
  std::lock_guard lock(m_mutex);
  for (const auto& [id, listener] : m_listeners) listener(text, true);
}

GameServer::Answer GameServer::start() {
  if (m_command.empty()) return {503, "No game server command is configured"};
  std::unique_lock lock(m_mutex);
  if (m_running) return {409, "Server is already running"};
  // The thread of an earlier run must be joined before m_reader is assigned again, as assigning
  // over a joinable thread ends the program.
  if (m_reader.joinable()) {
    lock.unlock();
    m_reader.join();
    lock.lock();
  }
  int fds[2];
  // With O_CLOEXEC the command inherits just the duplicates on its streams 1 and 2, not the pipe's
  // own descriptors.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {500, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stop reaches whatever the command started too. The service ignores
  // SIGPIPE; the command gets the usual default back.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child's pid the number of its group, which is what lets stop signal the group
  // as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  const char* argv[] = {"/bin/sh", "-c", m_command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns the error number itself. A mistyped command is no failure here: the shell
  // starts, then exits with 127.
  if (rc != 0) {
    ::close(fds[0]);
    return {500, std::string("could not start the server: ") + std::strerror(rc)};
  }
  m_pid = pid;
  m_running = true;
  // m_mutex is still held, so the new thread's first broadcast waits until the listeners have been
  // told "running".
  m_reader = std::thread([this, fd = fds[0], pid] { readOutput(fd, pid); });
  log::info("Game server started").num("pid", pid);
  for (const auto& [id, listener] : m_listeners) listener(statusMessage(true), false);
  return {200, "Server started"};
}

void GameServer::readOutput(int fd, int pid) {
  // Lines as the launcher cuts the game's: a server that prints without line feeds (a progress
  // bar of carriage returns) cannot make the service hold its output.
  LineSplitter lines;
  // Output that is not valid UTF-8 gets replacement characters; by default dump would throw, which
  // in this thread would end the service.
  auto send = [this](std::string_view line) {
    broadcast(nlohmann::json{{"type", "log"}, {"message", line}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace));
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The pipe ends once all holders of its write end have closed it, which is why start closes
    // its own copy after spawning.
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), send);
  }
  lines.finish(send);
  ::close(fd);
  // A command that closes its output but runs on is waited for here and still counts as running.
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    std::lock_guard lock(m_mutex);
    m_running = false;
    m_pid = -1;
    for (const auto& [id, listener] : m_listeners) listener(statusMessage(false), false);
  }
  m_exited.notify_all();
  // An exit with 3 is logged as 3, a death by signal as -1.
  log::info("Game server exited").num("status", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

GameServer::Answer GameServer::stop() {
  std::unique_lock lock(m_mutex);
  if (!m_running) return {409, "Server is not running"};
  const int pid = m_pid;
  ::kill(-pid, SIGTERM);
  // Waiting releases m_mutex, which the reader needs to deliver the last lines and to clear
  // m_running.
  if (!m_exited.wait_for(lock, std::chrono::seconds(5), [this] { return !m_running; })) {
    ::kill(-pid, SIGKILL);
    m_exited.wait_for(lock, std::chrono::seconds(5), [this] { return !m_running; });
  }
  return {200, "Server stopped"};
}

}  // namespace orvo::service
