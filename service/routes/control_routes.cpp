// The game server's console: its status, start and stop. (Its output stream is the transport's:
// the table hands WebSocket upgrades of /orvo/control/output to it.)

#include "service/routes/route_table.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;

// Start and stop wait for the process, so they leave the network threads free.
void answerWith(Exchange& ex, GameServer& game_server, bool start) {
  ex.answerLater([&game_server, start](const Request& req) {
    auto answer = start ? game_server.start() : game_server.stop();
    return jsonAnswer(req, static_cast<http::status>(answer.status), {{"message", answer.message}});
  });
}

}  // namespace

void controlStatusRoute(Exchange& ex, RouteContext& ctx) {
  ex.respond(jsonAnswer(ex.request(), http::status::ok,
                        {{"status", ctx.game_server.running() ? "running" : "stopped"}}));
}

void controlStartRoute(Exchange& ex, RouteContext& ctx) {
  answerWith(ex, ctx.game_server, true);
}

void controlStopRoute(Exchange& ex, RouteContext& ctx) {
  answerWith(ex, ctx.game_server, false);
}

}  // namespace orvo::service
