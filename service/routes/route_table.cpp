/*
 * Holds the service's routes as a compile-time table and answers three questions about them: which
 * row takes a path, whether that row takes a method, and what a caller whose key lacks the scope
 * is told. findRoute hands out a pointer to a row, whose flags, limits and handler are for the
 * caller to apply; no key is checked and no handler run here. The table is constant, so concurrent
 * lookups need no lock.
 */
#include "service/routes/route_table.h"

#include <array>

namespace orvo::service {
namespace {

using boost::beast::http::status;

// Order matters, since findRoute returns the first match: exact paths stand before the prefix that
// covers them, and "/orvo/dashboard/api/" before the open "/orvo/dashboard", which would otherwise
// take unknown API paths without a key. A row without a handler keeps the null default. Fields
// left out take Route's defaults, so a plain row needs a key with the Updates scope and reads at
// most 64 KiB. Designated initialisers must follow the order in which Route declares its members.
// The 64 MiB limit of the two release routes equals the byte limit in readPushBody; raising one
// alone gains nothing.
constexpr std::array kRoutes{
    // What a load balancer and a monitoring system ask, without a key.
    Route{.path = "/healthz", .group = "health", .get = true, .open = true, .handle = healthRoute},
    Route{.path = "/readyz", .group = "health", .get = true, .open = true, .handle = readyRoute},
    Route{.path = "/orvo/updates/latest_version",
          .group = "manifest",
          .get = true,
          .handle = latestVersionRoute},
    Route{.path = "/orvo/updates/files", .group = "files", .get = true, .handle = filesRoute},
    Route{.path = "/orvo/updates/channels",
          .group = "channels",
          .get = true,
          .handle = channelsRoute},
    // A channel's staged rollout, for launchers that choose their side of it themselves.
    Route{
        .path = "/orvo/updates/rollout", .group = "channels", .get = true, .handle = rolloutRoute},
    Route{
        .path = "/orvo/updates/chunks", .group = "chunk_index", .get = true, .handle = chunksRoute},
    Route{.path = "/orvo/updates/content",
          .group = "content_list",
          .get = true,
          .handle = contentListRoute},
    // Open to any mirror or cache; the route checks the content token when tokens are on.
    Route{.path = "/orvo/content/",
          .group = "content",
          .prefix = true,
          .get = true,
          .open = true,
          .handle = contentRoute},
    Route{.path = "/orvo/tuf/",
          .group = "metadata",
          .prefix = true,
          .get = true,
          .open = true,
          .handle = signedMetadataRoute},
    Route{.path = "/orvo/crashreport",
          .group = "crash_report",
          .post = true,
          .body_limit = 32 * 1024 * 1024,
          .handle = crashReportRoute},
    // How updates and game runs ended, counted for the release health rule.
    Route{.path = "/orvo/health/events",
          .group = "health_events",
          .json = true,
          .post = true,
          .body_limit = 256 * 1024,
          .handle = healthEventsRoute},
    Route{.path = "/orvo/control/status",
          .group = "control",
          .json = true,
          .get = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStatusRoute},
    Route{.path = "/orvo/control/start",
          .group = "control",
          .json = true,
          .post = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStartRoute},
    Route{.path = "/orvo/control/stop",
          .group = "control",
          .json = true,
          .post = true,
          .wrong_method = status::not_found,
          .scope = Scope::Console,
          .handle = controlStopRoute},
    Route{.path = "/orvo/control/output",
          .group = "control",
          .json = true,
          .scope = Scope::Console,
          .output_stream = true},
    // A release pushed from a build machine: the chunks sent are one each, the release's list of
    // files (with its chunks) up to 64 MiB.
    Route{.path = "/orvo/releases/missing",
          .group = "publish",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 64 << 20,
          .handle = releasesMissingRoute},
    Route{.path = "/orvo/releases/publish",
          .group = "publish",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 64 << 20,
          .handle = releasePublishRoute},
    Route{.path = "/orvo/uploads",
          .group = "upload",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = kMaxBatchBody,
          .handle = uploadBatchRoute},
    Route{.path = "/orvo/uploads/",
          .group = "upload",
          .prefix = true,
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .body_limit = 256 * 1024,
          .handle = uploadRoute},
    // The publisher dashboard's answers, for a key that may publish; its pages, for anyone.
    Route{.path = "/orvo/dashboard/api/targets",
          .group = "dashboard",
          .json = true,
          .get = true,
          .scope = Scope::Publish,
          .handle = dashboardTargetsRoute},
    Route{.path = "/orvo/dashboard/api/target",
          .group = "dashboard",
          .json = true,
          .get = true,
          .scope = Scope::Publish,
          .handle = dashboardTargetRoute},
    Route{.path = "/orvo/dashboard/api/channel",
          .group = "dashboard",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .handle = dashboardChannelRoute},
    Route{.path = "/orvo/dashboard/api/crashes",
          .group = "dashboard",
          .json = true,
          .get = true,
          .scope = Scope::Publish,
          .handle = dashboardCrashesRoute},
    Route{.path = "/orvo/dashboard/api/crash",
          .group = "dashboard",
          .json = true,
          .get = true,
          .scope = Scope::Publish,
          .handle = dashboardCrashRoute},
    Route{.path = "/orvo/dashboard/api/crash/delete",
          .group = "dashboard",
          .json = true,
          .post = true,
          .scope = Scope::Publish,
          .handle = dashboardCrashDeleteRoute},
    Route{.path = "/orvo/dashboard/api/",
          .group = "dashboard",
          .prefix = true,
          .json = true,
          .scope = Scope::Publish},
    Route{.path = "/orvo/dashboard",
          .group = "dashboard",
          .prefix = true,
          .get = true,
          .open = true,
          .handle = dashboardPagesRoute},
    // Any other control path: refused as the control service refuses, then not found.
    Route{.path = "/orvo/control/",
          .group = "control",
          .prefix = true,
          .json = true,
          .scope = Scope::Console},
};

}  // namespace

// The text goes by the scope the route asks for, not by what the key holds. Without a default
// label, a compiler that warns about unhandled enumerators can point here when Scope gains one.
std::string scopeRefusal(Scope scope) {
  switch (scope) {
    case Scope::Console: return "this API key may not use the server console";
    case Scope::Publish: return "this API key may not publish releases";
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // value outside the enumerators.
    case Scope::Updates: break;
  }
  return "this API key may not fetch updates";
}

// A row with neither flag set, such as "/orvo/control/output" or the catch-all "/orvo/control/",
// takes no method at all. What a refused method is answered with is the row's wrong_method: not
// found on the console's status, start and stop rows, method not allowed where a row leaves the
// default.
bool Route::takes(boost::beast::http::verb method) const {
  using boost::beast::http::verb;
  return (get && (method == verb::get || method == verb::head)) || (post && method == verb::post);
}

// The pointer leads into the static table, so it stays valid for the whole run and must not be
// freed. The path has to come without its query string, because "/healthz?x=1" would equal no row.
const Route* findRoute(std::string_view path) {
  for (const Route& r : kRoutes) {
    // "/orvo/dashboard/api/target" stops at its exact row, "/orvo/dashboard/api/other" at the API
    // catch-all, and "/orvo/dashboard/x" at the pages row. A prefix that ends in a slash needs
    // that slash: "/orvo/tuf" matches nothing. signedMetadataRoute relies on this when it cuts the
    // prefix off by length.
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

}  // namespace orvo::service
