#pragma once

// The bound objects' call protocol, shared by every shell: `{id, object, method, args}` in,
// `{id, result}` or `{id, error}` out. Each call runs on a task of its own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_shape.h"
#include "base/result.h"

namespace orvo::shell {

class Bridge {
 public:
  // Objects keep their members in the order they were made, as the pages expect to show them.
  using Json = nlohmann::ordered_json;
  // A bound method: the call's JSON arguments in, a JSON result or an error out.
  using Method = std::function<Result<Json>(const Json& args)>;
  using Reply = std::function<void(Json)>;

  ~Bridge() { waitIdle(std::chrono::seconds(2)); }

  // Registers `object.method`. Not thread-safe: bind everything before the shell runs.
  void bind(const std::string& object, const std::string& method, Method fn);

  // Starts `message` (a call) on a thread of its own; `reply` gets the answer on that thread,
  // after every event the method sent. A message that is not a valid call is answered at once
  // with an error when it carries an id, and otherwise dropped.
  void dispatch(const Json& message, Reply reply);

  // A message as the page sent it, read and answered on a thread of its own, so that no message
  // holds up the shell's own thread: one past kMessageLimits, or not JSON, is answered with an
  // error (id null); one that `own` takes (the shell's own messages, such as a dialog's answer)
  // goes there; the rest is a call, answered as dispatch answers.
  using OwnMessage = std::function<bool(const Json& message)>;
  void receive(std::string text, Reply reply, OwnMessage own = {});

  // receive's answer to `text`, on the caller's thread; none when `own` took the message.
  [[nodiscard]] std::optional<Json> answer(std::string_view text, const OwnMessage& own = {});

  // What a page's message may hold: the calls' arguments are a few levels deep, and their objects
  // have a few keys (a list of a game's files is long, not wide).
  static constexpr JsonLimits kMessageLimits{.depth = 32, .members = 256, .values = 1 << 22};
  // The longest message a page's WebSocket takes.
  static constexpr std::size_t kMessageBytes = 16 * 1024 * 1024;

  // The answer of one call, run on the caller's thread (for tests and for the dispatch task).
  [[nodiscard]] Json invoke(const Json& message);

  // Waits until no call runs, at most `limit`; true when idle.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  std::map<std::string, Method> m_methods;  // "Object.Method"
  std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_running = 0;
};

}  // namespace orvo::shell
