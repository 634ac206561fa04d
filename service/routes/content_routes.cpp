// Release content by its SHA-256: whole files and their compressed forms, the same bytes at the
// same address for ever, so any cache, CDN or mirror may keep them as long as it likes.

#include <chrono>

#include "base/platform/files.h"
#include "base/sha256.h"
#include "service/content_access.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

void contentRoute(Exchange& ex, RouteContext& ctx) {
  const std::string_view hash = std::string_view(ex.target().path).substr(kContentPrefix.size());
  const auto answer = [&](http::status status, std::string body) {
    ex.respond(textAnswer(ex.request(), status, std::move(body)));
  };
  if (!isSha256Hex(hash)) return answer(http::status::not_found, "not found\n");
  if (!ctx.content.token_key.empty()) {
    const std::string* token = ex.target().get(std::string(kContentTokenKey));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    if (!token || !contentTokenValid(ctx.content.token_key, *token, now)) {
      return answer(http::status::forbidden, "content token missing, expired or invalid\n");
    }
  }
  const std::filesystem::path file = ctx.stores.releases->blobPath(std::string(hash));
  // A blob only releases of private channels name is theirs: it goes through the file route,
  // behind a key that may see the channel.
  if (!platform::fileFacts(file) ||
      !ctx.open_content.blobOpen(*ctx.stores.releases, std::string(hash))) {
    return answer(http::status::not_found, "no such content\n");
  }
  ex.sendFile(file.string(), std::string(hash), Caching::Immutable);
}

}  // namespace orvo::service
