/*
 * Finds the route for a request path by walking a fixed table from the top and taking the first
 * entry that fits, either exactly or by prefix. The order of the entries is therefore part of the
 * behaviour: an exact path must stand before a prefix that also covers it. The table is built at
 * compile time and lasts as long as the program, so the pointers handed out stay valid and need no
 * owner.
 */
#include "service/routes/route_table.h"

#include <array>

namespace orvo::service {
namespace {

using boost::beast::http::status;

// A member an entry leaves out keeps its default from `Route`: the files route, for one, needs the
// Updates scope, reads bodies up to 64 KiB and answers a wrong method with 405.
constexpr std::array kRoutes{
    Route{.path = "/orvo/updates/latest_version", .get = true, .handle = latestVersionRoute},
    Route{.path = "/orvo/updates/files", .get = true, .handle = filesRoute},
    Route{.path = "/orvo/updates/channels", .get = true, .handle = channelsRoute},
    Route{.path = "/orvo/updates/chunks", .get = true, .handle = chunksRoute},
    Route{.path = "/orvo/updates/content", .get = true, .handle = contentListRoute},
    // Open to any mirror or cache; the route checks the content token when tokens are on.
    Route{.path = "/orvo/content/", .prefix = true, .get = true, .open = true, .handle = contentRoute},
    Route{.path = "/orvo/tuf/", .prefix = true, .get = true, .open = true, .handle = signedMetadataRoute},
    Route{.path = "/orvo/crashreport",
          .post = true,
          .body_limit = 32 * 1024 * 1024,
          .handle = crashReportRoute},
    Route{.path = "/orvo/control/status",
          .json = true,
          .get = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStatusRoute},
    Route{.path = "/orvo/control/start",
          .json = true,
          .post = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStartRoute},
    Route{.path = "/orvo/control/stop",
          .json = true,
          .post = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStopRoute},
    Route{.path = "/orvo/control/output", .json = true, .scope = Scope::Console, .output_stream = true},
    // A release pushed from a build machine: the chunks sent are one each, the release's list of
    // files (with its chunks) up to 64 MiB.
    Route{.path = "/orvo/releases/missing",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 64 << 20,
          .handle = releasesMissingRoute},
    Route{.path = "/orvo/releases/publish",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 64 << 20,
          .handle = releasePublishRoute},
    Route{.path = "/orvo/uploads/",
          .prefix = true,
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 256 * 1024,
          .handle = uploadRoute},
    // Any other control path: refused as the control service refuses, then not found.
    Route{.path = "/orvo/control/", .prefix = true, .json = true, .scope = Scope::Console},
};

}  // namespace

// Updates leaves the switch for the last return, which also gives a value outside the enum an
// answer.
std::string scopeRefusal(Scope scope) {
  switch (scope) {
    case Scope::Console: return "this API key may not use the server console";
    case Scope::Publish: return "this API key may not publish releases";
    case Scope::Updates: break;
  }
  return "this API key may not fetch updates";
}

// HEAD follows `get`, so no entry names it. An entry with neither flag, such as
// /orvo/control/output, takes no method at all.
bool Route::takes(boost::beast::http::verb method) const {
  using boost::beast::http::verb;
  return (get && (method == verb::get || method == verb::head)) || (post && method == verb::post);
}

// Expects the path without its query, since an exact entry compares the whole text.
const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    // /orvo/control/start meets its own entry first, while /orvo/control/restart falls through to
    // the closing /orvo/control/ prefix. /orvo/control, lacking the last slash, fits neither and
    // gives null.
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

}  // namespace orvo::service
