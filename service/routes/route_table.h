#pragma once

// Every route of the service in one table: the path it answers, who may call it, which methods it
// takes and its handler. Adding a route touches this table and the route's own file.

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <string_view>

#include "service/content_access.h"
#include "service/game_server.h"
#include "service/health/health_rule.h"
#include "service/metrics.h"
#include "service/routes/exchange.h"
#include "service/routes/open_content.h"
#include "service/stores.h"

namespace orvo::service {

// What the routes work on.
struct RouteContext {
  Stores& stores;
  GameServer& game_server;
  const ContentAccess& content;
  OpenContent& open_content;
  Metrics& metrics;
  const HealthRule& health;
};

// The largest request body a route reads unless it says otherwise, and what a request for no
// route may send.
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024;
// The most chunks one upload request carries, and its largest body (their line and bytes).
inline constexpr std::size_t kMaxBatchChunks = 256;
inline constexpr std::size_t kMaxBatchBody = 16 << 20;

struct Route {
  using Handler = void (*)(Exchange&, RouteContext&);

  std::string_view path;
  std::string_view group = "other";  // what the metrics count it under (Metrics::kGroups)
  bool prefix = false;  // takes every path that starts with `path`
  // Its answers, refusals included, are JSON with a "message" (the console page reads them so).
  bool json = false;
  bool get = false;  // the methods it takes (GET also takes HEAD)
  bool post = false;
  // What a request of another method gets.
  boost::beast::http::status wrong_method = boost::beast::http::status::method_not_allowed;
  // Answered without an API key (what any mirror or cache may carry).
  bool open = false;
  // What the caller's key must allow.
  Scope scope = Scope::Updates;
  // The largest request body it reads, from a caller with a valid key.
  std::size_t body_limit = kDefaultBodyLimit;
  // A WebSocket upgrade is handed to the output stream before any key check: the stream checks
  // the key the page offers as a subprotocol.
  bool output_stream = false;
  Handler handle = nullptr;  // none: "not found", once the key was checked

  [[nodiscard]] bool takes(boost::beast::http::verb method) const;
};

// What a key without `scope` is told.
[[nodiscard]] std::string scopeRefusal(Scope scope);

// The route for a request path; null for a path no route takes (answered "not found" without a
// key check).
[[nodiscard]] const Route* findRoute(std::string_view path);

// The handlers, one file per group.
void healthRoute(Exchange& ex, RouteContext& ctx);  // health_routes.cpp
void readyRoute(Exchange& ex, RouteContext& ctx);
void latestVersionRoute(Exchange& ex, RouteContext& ctx);  // update_routes.cpp
void filesRoute(Exchange& ex, RouteContext& ctx);
void channelsRoute(Exchange& ex, RouteContext& ctx);
void rolloutRoute(Exchange& ex, RouteContext& ctx);
void contentListRoute(Exchange& ex, RouteContext& ctx);
void contentRoute(Exchange& ex, RouteContext& ctx);         // content_routes.cpp
void chunksRoute(Exchange& ex, RouteContext& ctx);         // chunk_routes.cpp
void signedMetadataRoute(Exchange& ex, RouteContext& ctx);  // signed_metadata_route.cpp
void crashReportRoute(Exchange& ex, RouteContext& ctx);    // crash_report_route.cpp
void healthEventsRoute(Exchange& ex, RouteContext& ctx);   // health_events_route.cpp
void controlStatusRoute(Exchange& ex, RouteContext& ctx);  // control_routes.cpp
void controlStartRoute(Exchange& ex, RouteContext& ctx);
void controlStopRoute(Exchange& ex, RouteContext& ctx);
void releasesMissingRoute(Exchange& ex, RouteContext& ctx);  // release_routes.cpp
void uploadRoute(Exchange& ex, RouteContext& ctx);           // upload_routes.cpp
void uploadBatchRoute(Exchange& ex, RouteContext& ctx);
void releasePublishRoute(Exchange& ex, RouteContext& ctx);
void dashboardPagesRoute(Exchange& ex, RouteContext& ctx);  // dashboard_routes.cpp
void dashboardTargetsRoute(Exchange& ex, RouteContext& ctx);
void dashboardTargetRoute(Exchange& ex, RouteContext& ctx);
void dashboardChannelRoute(Exchange& ex, RouteContext& ctx);
void dashboardCrashesRoute(Exchange& ex, RouteContext& ctx);
void dashboardCrashRoute(Exchange& ex, RouteContext& ctx);
void dashboardCrashDeleteRoute(Exchange& ex, RouteContext& ctx);

}  // namespace orvo::service
