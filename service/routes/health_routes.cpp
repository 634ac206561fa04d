// The checks a load balancer and a monitoring system make, open to all: the process answers
// (/healthz), and it can serve (/readyz: 503 with the reason when not).

#include "base/logging/log.h"
#include "service/readiness.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

void healthRoute(Exchange& ex, RouteContext&) {
  ex.respond(textAnswer(ex.request(), http::status::ok, "ok\n"));
}

void readyRoute(Exchange& ex, RouteContext& ctx) {
  // The check writes to the data folder and may ask the database: off the network threads.
  ex.answerLater([&stores = ctx.stores](const Request& req) {
    auto ready = checkReady(stores, std::chrono::system_clock::now());
    if (!ready) {
      log::warn("Not ready").err(ready.error());
      return textAnswer(req, http::status::service_unavailable,
                        "not ready: " + ready.error().text() + "\n");
    }
    return textAnswer(req, http::status::ok, "ready\n");
  });
}

}  // namespace orvo::service
