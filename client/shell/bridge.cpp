/*
 * Turns a page's JSON call into the answer of a bound method. receive starts from raw text and
 * goes through answer, dispatch starts from a parsed message, and both run invoke on a detached
 * thread. m_running counts those threads under m_mutex, so that waitIdle can hold the destructor
 * back until they end or its limit passes.
 */
#include "client/shell/bridge.h"

#include <thread>

#include "base/logging/log.h"

namespace orvo::shell {

// Binding the same pair again replaces the earlier method. invoke reads the map from call threads
// without a lock.
void Bridge::bind(const std::string& object, const std::string& method, Method fn) {
  m_methods[object + "." + method] = std::move(fn);
}

Bridge::Json Bridge::invoke(const Json& message) {
  Json answer = {{"id", message.contains("id") ? message["id"] : Json()}};
  if (!message.is_object() || !message.contains("object") || !message["object"].is_string() ||
      !message.contains("method") || !message["method"].is_string()) {
    answer["error"] = "malformed call: object and method must be strings";
    return answer;
  }
  const std::string name =
      message["object"].get<std::string>() + "." + message["method"].get<std::string>();
  auto it = m_methods.find(name);
  if (it == m_methods.end()) {
    answer["error"] = "unknown method " + name;
    return answer;
  }
  // A lone argument may come without its array: 5 becomes [5], and missing args become [].
  Json args = message.value("args", Json::array());
  if (!args.is_array()) args = Json::array({args});
  Result<Json> result = [&]() -> Result<Json> {
    try {
      return it->second(args);
    } catch (const nlohmann::json::exception& e) {
      // A page that sends arguments of the wrong shape gets told so.
      return fail(std::string("bad arguments for ") + name + ": " + e.what(), ErrorKind::Invalid);
    }
  }();
  // A result that comes with an error is dropped: the call fails.
  if (result) {
    answer["result"] = std::move(*result);
  } else {
    answer["error"] = result.error().text();
  }
  return answer;
}

void Bridge::dispatch(const Json& message, Reply reply) {
  if (!message.is_object() || !message.contains("id")) return;
  {
    // Counted before the thread starts, or waitIdle could report idle with a call about to run.
    std::lock_guard lock(m_mutex);
    ++m_running;
  }
  std::thread([this, message, reply = std::move(reply)] {
    reply(invoke(message));
    std::lock_guard lock(m_mutex);
    if (--m_running == 0) m_idle.notify_all();
  }).detach();
}

std::optional<Bridge::Json> Bridge::answer(std::string_view text, const OwnMessage& own) {
  auto refuse = [](const std::string& why) {
    return Json{{"id", nullptr}, {"error", "malformed message: " + why}};
  };
  // The shape is checked on the raw text, so a message past the limits is refused before a JSON
  // tree is built for it.
  if (auto shape = checkJsonShape(text, kMessageLimits); !shape)
    return refuse(shape.error().text());
  auto message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return refuse("not a JSON object");
  // Asked before the id check, because the shell's own messages need not carry an id.
  if (own && own(message)) return std::nullopt;
  if (!message.contains("id")) return refuse("a call needs an id");
  return invoke(message);
}

void Bridge::receive(std::string text, Reply reply, OwnMessage own) {
  {
    std::lock_guard lock(m_mutex);
    ++m_running;
  }
  std::thread([this, text = std::move(text), reply = std::move(reply), own = std::move(own)] {
    if (auto answered = answer(text, own)) reply(std::move(*answered));
    std::lock_guard lock(m_mutex);
    if (--m_running == 0) m_idle.notify_all();
  }).detach();
}

bool Bridge::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_for(lock, limit, [this] { return m_running == 0; });
}

}  // namespace orvo::shell
