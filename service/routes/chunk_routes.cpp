// The chunk indexes of the files of releases, by each file's SHA-256.

#include "base/logging/log.h"
#include "base/sha256.h"
#include "service/routes/route_table.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;

void answer(Exchange& ex, http::status status, std::string body) {
  ex.respond(textAnswer(ex.request(), status, std::move(body)));
}

}  // namespace

// A file's chunk index, by the file's SHA-256: what a launcher needs to rebuild the file from what
// it already has. The files route serves the chunks as ranges.
void chunksRoute(Exchange& ex, RouteContext& ctx) {
  const std::string hash = ex.target().value("hash");
  if (!isSha256Hex(hash)) {
    return answer(ex, http::status::bad_request, "missing or malformed query parameter: hash\n");
  }
  auto index = ctx.stores.releases->chunkIndex(hash);
  if (!index) {
    if (is(index.error(), ErrorKind::NotFound)) {
      return answer(ex, http::status::not_found, "no chunk index for this file\n");
    }
    log::error("Chunk index unreadable").err(index.error());
    return answer(ex, http::status::internal_server_error, "chunk index unreadable\n");
  }
  const std::string tag = "\"" + hash + ".chunks\"";
  if (auto answered = conditionalAnswer(ex.request(), tag)) return ex.respond(std::move(*answered));
  StringResponse res =
      textAnswer(ex.request(), http::status::ok, std::move(*index), "application/octet-stream");
  cacheable(res, tag);
  ex.respond(std::move(res));
}

}  // namespace orvo::service
