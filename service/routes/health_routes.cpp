// The checks a load balancer and a monitoring system make, open to all: the process answers
// (/healthz), and it can serve (/readyz: 503 with the reason when not).

#include "service/readiness.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

void healthRoute(Exchange& ex, RouteContext&) {
  const CheckAnswer answer = healthAnswer();
  ex.respond(textAnswer(ex.request(), static_cast<http::status>(answer.status), answer.text));
}

void readyRoute(Exchange& ex, RouteContext& ctx) {
  // The check writes to the data folder and may ask the database: off the network threads.
  ex.answerLater([&stores = ctx.stores](const Request& req) {
    const CheckAnswer answer = readyAnswer(stores, std::chrono::system_clock::now());
    return textAnswer(req, static_cast<http::status>(answer.status), answer.text);
  });
}

}  // namespace orvo::service
