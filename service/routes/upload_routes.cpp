// The upload of one chunk of a pushed release (keys with the publish scope), kept once its bytes
// are the ones its name says.

#include "base/logging/log.h"
#include "service/release_uploads.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

void uploadRoute(Exchange& ex, RouteContext& ctx) {
  const std::string path(ex.target().path);
  const std::string digest = path.substr(path.rfind('/') + 1);
  ex.answerLater([&releases = *ctx.stores.releases, digest](const Request& req) {
    ReleaseUploads uploads(releases);
    if (auto kept = uploads.keep(digest, req.body()); !kept) {
      if (!is(kept.error(), ErrorKind::Invalid)) log::error("An upload could not be kept").err(kept.error());
      const auto status = is(kept.error(), ErrorKind::Invalid) ? http::status::bad_request
                                                               : http::status::internal_server_error;
      return jsonAnswer(req, status, {{"message", kept.error().text()}});
    }
    log::debug("Upload kept").str("chunk", digest).num("bytes", static_cast<std::int64_t>(req.body().size()));
    return jsonAnswer(req, http::status::ok, {{"message", "kept"}});
  });
}

}  // namespace orvo::service
