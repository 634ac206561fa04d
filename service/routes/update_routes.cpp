// The routes a launcher updates through: the latest release's manifest and its files (whole or
// as ranges).

#include "base/logging/log.h"
#include "service/routes/route_table.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;

void answer(Exchange& ex, http::status status, std::string body) {
  ex.respond(textAnswer(ex.request(), status, std::move(body)));
}

// The latest release of the target the query names; null once the request has been answered.
std::shared_ptr<const Release> latestRelease(Exchange& ex, RouteContext& ctx) {
  const std::string* target = ex.target().get("target");
  if (!target || target->empty()) {
    answer(ex, http::status::bad_request, "missing query parameter: target\n");
    return nullptr;
  }
  auto release = ctx.stores.releases->latest(*target);
  if (!release) {
    if (is(release.error(), ErrorKind::NotFound)) {
      answer(ex, http::status::bad_request, printable(release.error().text()) + "\n");
    } else {
      log::error("Release unreadable").err(release.error());
      answer(ex, http::status::internal_server_error, "release unreadable\n");
    }
    return nullptr;
  }
  return *release;
}

// A manifest path that cannot name anything outside its release.
bool leavesRelease(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.size() > 1 && path[1] == ':') return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

}  // namespace

void latestVersionRoute(Exchange& ex, RouteContext& ctx) {
  if (auto release = latestRelease(ex, ctx)) ex.sendManifest(*release);
}

void filesRoute(Exchange& ex, RouteContext& ctx) {
  auto release = latestRelease(ex, ctx);
  if (!release) return;
  const std::string* path = ex.target().get("path");
  if (!path) return answer(ex, http::status::bad_request, "missing query parameter: path\n");
  if (*path == "version.json") return ex.sendManifest(*release);
  // The publisher's signature of version.json, which the launcher checks before it runs anything
  // it downloaded.
  if (*path == "version.json.sig") {
    if (release->signature.empty())
      return answer(ex, http::status::not_found, "this release is not signed\n");
    return answer(ex, http::status::ok, release->signature);
  }
  if (leavesRelease(*path)) {
    return answer(ex, http::status::bad_request,
                  "path leaves the release: " + printable(*path) + "\n");
  }
  auto blob = release->blob_by_path.find(*path);
  if (blob == release->blob_by_path.end()) {
    return answer(ex, http::status::not_found,
                  "no such file in the release: " + printable(*path) + "\n");
  }
  ex.sendFile(blob->second.file, blob->second.digest);
}

}  // namespace orvo::service
