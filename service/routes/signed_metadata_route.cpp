// The signed release metadata and the files it names, as any TUF repository serves them: no API
// key, since integrity comes from the signatures and mirrors and caches may carry it.

#include "base/logging/log.h"
#include "base/platform/files.h"
#include "service/routes/route_table.h"
#include "service/tuf_repository.h"

namespace orvo::service {

namespace http = boost::beast::http;

void signedMetadataRoute(Exchange& ex, RouteContext& ctx) {
  const std::string& path = ex.target().path;
  const std::string_view name = std::string_view(path).substr(std::string_view("/orvo/tuf/").size());
  const TufRepository repository(ctx.stores.releases->data());
  auto file = repository.fileFor(name);
  const auto notFound = [&] { ex.respond(textAnswer(ex.request(), http::status::not_found, "not found\n")); };
  if (!file) return notFound();
  if (name.starts_with("targets/")) {
    // Named by their SHA-256: the part of the name before its first dot.
    const auto base = name.substr(name.rfind('/') + 1);
    const auto digest = base.substr(0, base.find('.'));
    if (digest.size() != 64 || !platform::fileFacts(*file)) return notFound();
    return ex.sendFile(file->string(), std::string(digest));
  }
  auto text = platform::readFile(*file);
  if (!text) {
    if (!is(text.error(), ErrorKind::NotFound)) log::error("Signed metadata unreadable").err(text.error());
    return notFound();
  }
  ex.respond(textAnswer(ex.request(), http::status::ok, std::move(*text), "application/json"));
}

}  // namespace orvo::service
