// The publisher dashboard: its pages, open to anyone (they hold nothing but code), and the
// answers they draw, for a key that may publish. A change the publisher's offline key must sign
// is not made here: the answer names the command that makes it.

#include <charconv>
#include <ctime>
#include <limits>

#include "base/json_read.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "service/crash_groups.h"
#include "service/dashboard/dashboard_pages.h"
#include "service/dashboard/dashboard_views.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr std::string_view kPagesPath = "/orvo/dashboard/";

void refuse(Exchange& ex, http::status status, const std::string& why) {
  ex.respond(jsonAnswer(ex.request(), status, {{"message", why}}));
}

// A store's failure: "not found" for what is not there, else the service's own fault.
void failed(Exchange& ex, const Error& e) {
  refuse(ex,
         e.kind() == ErrorKind::NotFound ? http::status::not_found
                                         : http::status::internal_server_error,
         e.text());
}

std::int64_t nowHour() {
  return static_cast<std::int64_t>(std::time(nullptr)) / 3600;
}

// A whole number from `low` to `high` in the query, or `fallback` when it is not there.
std::optional<std::int64_t> number(const Exchange& ex, std::string_view key, std::int64_t fallback,
                                   std::int64_t low, std::int64_t high) {
  const std::string* text = ex.target().get(key);
  if (!text) return fallback;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < low || n > high)
    return std::nullopt;
  return n;
}

// Quoted for a POSIX shell where it holds anything but plain characters.
std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./:=@%+,") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How the admin tool reaches this service's releases. The database's address may hold a password:
// the publisher puts in their own.
std::string storeOption(const RouteContext& ctx) {
  return ctx.stores.database ? "--database URI"
                             : "--data " + shellWord(pathText(ctx.stores.releases->data()));
}

// The admin tool's command that makes the change with the publisher's key, run where that key is.
std::string signedCommand(const RouteContext& ctx, const std::string& target,
                          const std::string& channel, std::string_view action,
                          const std::string& to) {
  std::string out = "orvo-update-service release " + std::string(action) + " " + storeOption(ctx);
  out += " " + shellWord(target) + " --channel " + shellWord(channel);
  if (!to.empty()) out += " --to " + shellWord(to);
  return out + " --targets-key FILE";
}

}  // namespace

void dashboardPagesRoute(Exchange& ex, RouteContext&) {
  const std::string& path = ex.target().path;
  if (path + "/" == kPagesPath) {
    // The pages' own addresses are relative to their folder.
    auto res = textAnswer(ex.request(), http::status::moved_permanently, "");
    res.set(http::field::location, kPagesPath);
    return ex.respond(std::move(res));
  }
  if (!path.starts_with(kPagesPath))
    return ex.respond(textAnswer(ex.request(), http::status::not_found, "not found\n"));
  auto file = findPackedFile(dashboardPages(), std::string_view(path).substr(kPagesPath.size()));
  if (!file) return ex.respond(textAnswer(ex.request(), http::status::not_found, "no such page\n"));
  auto res =
      textAnswer(ex.request(), http::status::ok, std::string(file->data), file->content_type);
  // The built scripts and styles carry their content's hash in their names; the page that names
  // them is asked for again each time.
  const bool named_by_content = file->path.starts_with("assets/");
  res.set(http::field::cache_control,
          named_by_content ? "public, max-age=31536000, immutable" : "no-cache");
  // The page holds a key that may publish: nothing but its own scripts may run in it, and no other
  // site may frame it.
  res.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
          "data:; "
          "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
          "form-action 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  ex.respond(std::move(res));
}

void dashboardTargetsRoute(Exchange& ex, RouteContext& ctx) {
  auto names = ctx.stores.releases->targetNames();
  if (!names) return failed(ex, names.error());
  ex.respond(jsonAnswer(ex.request(), http::status::ok, {{"targets", *names}}));
}

void dashboardTargetRoute(Exchange& ex, RouteContext& ctx) {
  const std::string target = ex.target().value("target");
  if (target.empty())
    return refuse(ex, http::status::bad_request, "missing query parameter: target");
  // At most the 400 days the health counts are kept.
  auto hours = number(ex, "hours", 168, 1, 400 * 24);
  if (!hours)
    return refuse(ex, http::status::bad_request, "hours takes a whole number from 1 to 9600");
  auto view = targetView(*ctx.stores.releases, *ctx.stores.health, ctx.health,
                         {.target = target, .hours = *hours, .now_hour = nowHour()});
  if (!view) return failed(ex, view.error());
  // For the commands the pages show, which only the publisher's key can carry out.
  (*view)["store_option"] = storeOption(ctx);
  ex.respond(jsonAnswer(ex.request(), http::status::ok, *view));
}

// {"target", "channel", "action": "pause" | "resume" | "revert", "to": VERSION (revert)}.
void dashboardChannelRoute(Exchange& ex, RouteContext& ctx) {
  auto body =
      readJson(ex.request().body(), {.depth = 2, .members = 8, .values = 16, .bytes = 4096});
  if (!body || !body->is_object())
    return refuse(ex, http::status::bad_request, "the body is not a JSON object");
  const auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string target = text("target");
  const std::string channel_name = text("channel");
  const std::string action = text("action");
  const std::string to = text("to");
  std::optional<ChannelMove> move;
  if (action == "pause") move = ChannelMove::Pause;
  if (action == "resume") move = ChannelMove::Resume;
  if (action == "revert" && !to.empty()) move = ChannelMove::Revert;
  if (target.empty() || channel_name.empty() || !move) {
    return refuse(
        ex, http::status::bad_request,
        "the body needs a target, a channel and an action: pause, resume, or revert with to");
  }
  auto channels = ctx.stores.releases->channels(target);
  if (!channels) return failed(ex, channels.error());
  const ChannelState* channel = findChannel(**channels, channel_name);
  if (!channel)
    return refuse(ex, http::status::not_found, "no channel " + channel_name + " for " + target);
  auto moved = movedChannel(*channel, *move, to);
  if (!moved) return refuse(ex, http::status::conflict, moved.error().text());
  if (auto r = ctx.stores.releases->setChannel(target, *moved, std::nullopt); !r) {
    if (r.error().kind() != ErrorKind::Invalid) return failed(ex, r.error());
    // What only the publisher's key may sign.
    return ex.respond(
        jsonAnswer(ex.request(), http::status::conflict,
                   {{"message", r.error().text()},
                    {"command", signedCommand(ctx, target, channel_name, action, to)}}));
  }
  log::info("A publisher moved a channel from the dashboard")
      .str("key", ex.keyName())
      .str("target", target)
      .str("channel", channel_name)
      .str("action", action)
      .str("version", moved->current);
  ex.respond(jsonAnswer(
      ex.request(), http::status::ok,
      {{"current", moved->current}, {"percent", moved->percent}, {"paused", moved->paused}}));
}

void dashboardCrashesRoute(Exchange& ex, RouteContext& ctx) {
  const std::string target = ex.target().value("target");
  if (target.empty())
    return refuse(ex, http::status::bad_request, "missing query parameter: target");
  auto tails = ctx.stores.crashes->tails(target);
  if (!tails) return failed(ex, tails.error());
  ex.respond(jsonAnswer(ex.request(), http::status::ok, crashGroupsView(groupCrashes(*tails))));
}

namespace {

// The report the query's "id" names; none (and answered) when it names none.
std::optional<std::int64_t> reportNumber(Exchange& ex) {
  auto id = number(ex, "id", 0, 1, std::numeric_limits<std::int64_t>::max());
  if (!id || *id == 0) {
    refuse(ex, http::status::bad_request, "id takes a report's number");
    return std::nullopt;
  }
  return id;
}

}  // namespace

void dashboardCrashRoute(Exchange& ex, RouteContext& ctx) {
  auto id = reportNumber(ex);
  if (!id) return;
  auto report = ctx.stores.crashes->get(*id);
  if (!report) return failed(ex, report.error());
  ex.respond(jsonAnswer(ex.request(), http::status::ok, crashView(*report)));
}

void dashboardCrashDeleteRoute(Exchange& ex, RouteContext& ctx) {
  auto id = reportNumber(ex);
  if (!id) return;
  if (auto removed = ctx.stores.crashes->remove(*id); !removed) return failed(ex, removed.error());
  log::info("A publisher deleted a crash report from the dashboard")
      .str("key", ex.keyName())
      .num("id", *id);
  ex.respond(jsonAnswer(ex.request(), http::status::ok, {{"deleted", *id}}));
}

}  // namespace orvo::service
