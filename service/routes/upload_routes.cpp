// The uploads of a pushed release's chunks (keys with the publish scope), each kept once its bytes
// are the ones its name says: one chunk a request, or many in one (a push from far away would
// otherwise wait a round trip for each).

#include "base/json_read.h"
#include "base/logging/log.h"
#include "service/release_uploads.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

namespace {

// An upload that was not kept: 400 when its bytes are not what it says, else the service's own
// fault, logged.
StringResponse notKept(const Request& req, const Error& e, const std::string& which = {}) {
  if (!is(e, ErrorKind::Invalid)) log::error("An upload could not be kept").err(e);
  const auto status =
      is(e, ErrorKind::Invalid) ? http::status::bad_request : http::status::internal_server_error;
  return jsonAnswer(req, status, {{"message", which + e.text()}});
}

}  // namespace

void uploadRoute(Exchange& ex, RouteContext& ctx) {
  const std::string path(ex.target().path);
  const std::string digest = path.substr(path.rfind('/') + 1);
  ex.answerLater([&releases = *ctx.stores.releases, digest](const Request& req) {
    ReleaseUploads uploads(releases);
    if (auto kept = uploads.keep(digest, req.body()); !kept) return notKept(req, kept.error());
    log::debug("Upload kept").str("chunk", digest).num("bytes", static_cast<std::int64_t>(req.body().size()));
    return jsonAnswer(req, http::status::ok, {{"message", "kept"}});
  });
}

// The body: one line of JSON, {"chunks": [{"hash": SHA256, "size": N}, ...]}, then the chunks'
// bytes one after another. Kept in order; the first that is not what its line says stops the rest.
void uploadBatchRoute(Exchange& ex, RouteContext& ctx) {
  ex.answerLater([&releases = *ctx.stores.releases](const Request& req) {
    const auto refuse = [&](const std::string& why) {
      return jsonAnswer(req, http::status::bad_request, {{"message", why}});
    };
    const std::string_view body = req.body();
    const auto line_end = body.find('\n');
    if (line_end == std::string_view::npos)
      return refuse("the body needs a line naming its chunks");
    auto head =
        readJson(body.substr(0, line_end),
                 {.depth = 3, .members = 4, .values = 3 * kMaxBatchChunks + 8, .bytes = 64 * 1024});
    if (!head || !head->is_object() || !head->contains("chunks") || !(*head)["chunks"].is_array() ||
        (*head)["chunks"].size() > kMaxBatchChunks) {
      return refuse("the first line names at most " + std::to_string(kMaxBatchChunks) +
                    " chunks: {\"chunks\": [...]}");
    }
    std::string_view rest = body.substr(line_end + 1);
    ReleaseUploads uploads(releases);
    std::size_t kept = 0;
    for (const auto& c : (*head)["chunks"]) {
      const bool named = c.is_object() && c.contains("hash") && c["hash"].is_string() &&
                         c.contains("size") && c["size"].is_number_unsigned();
      const std::size_t size = named ? c["size"].get<std::size_t>() : 0;
      if (!named || size > rest.size())
        return refuse("chunk " + std::to_string(kept + 1) + " is not in the body as named");
      const std::string digest = c["hash"].get<std::string>();
      if (auto r = uploads.keep(digest, rest.substr(0, size)); !r) {
        return notKept(req, r.error(), "chunk " + std::to_string(kept + 1) + ": ");
      }
      log::debug("Upload kept").str("chunk", digest).num("bytes", static_cast<std::int64_t>(size));
      rest.remove_prefix(size);
      ++kept;
    }
    if (!rest.empty()) return refuse("the body holds more than its chunks");
    return jsonAnswer(req, http::status::ok, {{"kept", kept}});
  });
}

}  // namespace orvo::service
