// The signed release metadata and the files it names, as any TUF repository serves them: no API
// key, since integrity comes from the signatures and mirrors and caches may carry it. The files
// of a release only private channels offer are not among them (the targets still name it).

#include "base/logging/log.h"
#include "base/platform/files.h"
#include "service/routes/route_table.h"
#include "service/tuf_repository.h"

namespace orvo::service {

namespace http = boost::beast::http;

namespace {

// "targets/chunks/<sha256>.<blob sha256>.chunks": open with its blob; "targets/<target>/<version>/
// <sha256>.version.json": open with its release.
bool openToAll(std::string_view name, RouteContext& ctx) {
  const std::string_view rest = name.substr(std::string_view("targets/").size());
  if (rest.starts_with("chunks/")) {
    const std::string_view base = rest.substr(7);
    const auto first = base.find('.');
    const auto last = base.rfind('.');
    if (first == std::string_view::npos || last <= first) return false;
    return ctx.open_content.blobOpen(*ctx.stores.releases,
                                     std::string(base.substr(first + 1, last - first - 1)));
  }
  const auto slash = rest.find('/');
  const auto end = rest.rfind('/');
  if (slash == std::string_view::npos || end <= slash) return false;
  return OpenContent::releaseOpen(*ctx.stores.releases, std::string(rest.substr(0, slash)),
                                  std::string(rest.substr(slash + 1, end - slash - 1)));
}

}  // namespace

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
    if (digest.size() != 64 || !platform::fileFacts(*file) || !openToAll(name, ctx))
      return notFound();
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
