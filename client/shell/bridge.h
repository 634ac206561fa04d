#pragma once

// The bound objects' call protocol, shared by every shell: `{id, object, method, args}` in,
// `{id, result}` or `{id, error}` out. Each call runs on a task of its own.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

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
