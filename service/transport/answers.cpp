#include "service/transport/answers.h"

#include "service/transport/request_text.h"

namespace orvo::service {

namespace http = boost::beast::http;

StringResponse textAnswer(const Request& req, http::status status, std::string body,
                          std::string_view type) {
  StringResponse res(status, req.version());
  res.set(http::field::server, "orvo-update-service");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

StringResponse jsonAnswer(const Request& req, http::status status, const nlohmann::json& body) {
  // Text from outside (a crash report's output) may hold bytes that are not UTF-8: they become
  // U+FFFD rather than an exception.
  return textAnswer(req, status,
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

std::optional<StringResponse> conditionalAnswer(const Request& req, std::string_view tag) {
  if (auto match = req[http::field::if_match]; !match.empty() && !namesTag(match, tag)) {
    return textAnswer(req, http::status::precondition_failed,
                      "this file has changed: a new release is out\n");
  }
  if (auto none = req[http::field::if_none_match]; !none.empty() && namesTag(none, tag)) {
    StringResponse res = textAnswer(req, http::status::not_modified, "");
    // It stands for the whole file, whose length it does not repeat: a cache would take a zero
    // here as the new length of what it holds.
    res.erase(http::field::content_length);
    cacheable(res, tag);
    return res;
  }
  return std::nullopt;
}

}  // namespace orvo::service
