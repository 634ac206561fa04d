// Crash reports the launcher sends after a game crashed, stored with who sent them.

#include <ctime>

#include "base/logging/log.h"
#include "models/crash_report.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

// Nothing is stored unless the body parses. The report comes from the body, its machine details
// from the request target and the sender from the checked key.
void crashReportRoute(Exchange& ex, RouteContext& ctx) {
  const Request& req = ex.request();
  auto report = models::crashReportFromJson(req.body());
  if (!report)
    return ex.respond(textAnswer(req, http::status::bad_request, report.error().text() + "\n"));
  // The UTC time takes 20 characters, as in 2031-05-07T09:03:00Z, so 32 bytes hold it with its
  // closing null.
  char now[32];
  std::time_t clock = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&clock));
  const Target& t = ex.target();
  // The 0 only fills the id's place: the answer and the log use the id that `add` returns.
  StoredCrashReport stored{
      0, now, ex.keyName(), t.value("arch"), t.value("os"), t.value("target"), *report};
  auto id = ctx.stores.crashes->add(stored);
  if (!id) {
    log::error("Storing crash report failed").err(id.error());
    return ex.respond(
        textAnswer(req, http::status::internal_server_error, "could not store the report\n"));
  }
  log::info("Crash report stored").num("id", *id).str("version", report->version);
  ex.respond(jsonAnswer(req, http::status::ok, {{"id", *id}, {"status", "stored"}}));
}

}  // namespace orvo::service
