#pragma once

// The game server that the control routes start and stop: one configured command, its output
// lines and status changes handed to every listener as the JSON messages of the output stream.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace orvo::service {

// The longest message a console page may send on the output stream (it sends only the heartbeats'
// answers).
inline constexpr std::size_t kOutputStreamMessageMax = 64 * 1024;

class GameServer {
 public:
  // `command` runs through /bin/sh -c: it is the operator's own configuration, not outside input.
  explicit GameServer(std::string command) : m_command(std::move(command)) {}
  ~GameServer();

  struct Answer {
    int status = 200;  // HTTP status of the control answer
    std::string message;
  };
  Answer start();
  Answer stop();
  [[nodiscard]] bool running() const { return m_running.load(); }

  // Hears each message of the output stream; `line` tells an output line (which a reader that
  // lags may skip) from a status change (which every reader gets).
  using Listener = std::function<void(const std::string& json_text, bool line)>;
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  void broadcast(const std::string& text);
  void readOutput(int fd, int pid);

  std::string m_command;
  std::mutex m_mutex;  // process state and listeners
  std::condition_variable m_exited;
  std::atomic<bool> m_running{false};
  int m_pid = -1;
  std::thread m_reader;
  std::map<int, Listener> m_listeners;
  int m_next_listener = 1;
};

}  // namespace orvo::service
