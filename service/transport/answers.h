#pragma once

// The service's answers made from text: every answer but a file's and a ready-made manifest's.

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::service {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;

// An answer to `req` with `body`, never stored by a cache ("no-store"), kept alive as the request
// asks.
[[nodiscard]] StringResponse textAnswer(const Request& req, boost::beast::http::status status,
                                        std::string body,
                                        std::string_view type = "text/plain; charset=utf-8");
[[nodiscard]] StringResponse jsonAnswer(const Request& req, boost::beast::http::status status,
                                        const nlohmann::json& body);

// How a cache may keep a file answer.
enum class Caching {
  Revalidate,  // "no-cache": asked again each time (the file route, /orvo/updates/files)
  Immutable,   // "public, max-age=31536000, immutable": content named by its own hash
};

// Files and chunk indexes never change for a given hash, which is their entity tag. A cache in
// front may keep them but must ask again each time ("no-cache"): the same address names another
// file once a new release is out, and only the service can check the key of the request.
template <class Response>
void cacheable(Response& res, std::string_view tag) {
  res.set(boost::beast::http::field::etag, tag);
  res.set(boost::beast::http::field::cache_control, "no-cache");
}

// The answer to a conditional request for the entity `tag`, when its conditions decide it: 304
// for a cached copy that is still good, 412 for a download that wants another file than the one
// now at this address (rather than bytes of another release). None: answer as usual.
[[nodiscard]] std::optional<StringResponse> conditionalAnswer(const Request& req,
                                                              std::string_view tag);

}  // namespace orvo::service
