// The routes a launcher updates through: the manifest of the release its channel offers it, that
// release's files (whole or as ranges), and the channels its key may choose from.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/logging/log.h"
#include "service/content_packing.h"
#include "service/routes/route_table.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;

void answer(Exchange& ex, http::status status, std::string body) {
  ex.respond(textAnswer(ex.request(), status, std::move(body)));
}

// The channel the request names when its key may see it, else live (what a launcher that names
// none, or one the target does not have, is served); null once the request has been answered.
const ChannelState* requestedChannel(Exchange& ex, RouteContext& ctx, const std::string& target,
                                     std::shared_ptr<const std::vector<ChannelState>>& channels) {
  auto known = ctx.stores.releases->channels(target);
  if (!known) {
    if (is(known.error(), ErrorKind::NotFound)) {
      answer(ex, http::status::bad_request, printable(known.error().text()) + "\n");
    } else {
      log::error("Channels unreadable").err(known.error()).str("target", target);
      answer(ex, http::status::internal_server_error, "release unreadable\n");
    }
    return nullptr;
  }
  channels = std::move(*known);
  const std::string name = ex.target().value("channel");
  const ChannelState* channel = name.empty() ? nullptr : findChannel(*channels, name);
  if (channel && !ex.grant().sees(channel->name, channel->is_private)) channel = nullptr;
  if (!channel) channel = findChannel(*channels, kLiveChannel);
  if (!channel) answer(ex, http::status::bad_request, "no release of " + printable(target) + " is out on live\n");
  return channel;
}

// The release the request's channel offers its install; with `version=` (a launcher fetching the
// files of the release it was offered, or one that chose its side of a rollout itself), that
// release while the channel still offers it to anyone. A manifest check (`choosing`) cannot choose
// the release of a paused rollout that it does not have yet. Null once the request has been
// answered.
std::shared_ptr<const Release> offeredRelease(Exchange& ex, RouteContext& ctx,
                                              std::string* channel_name = nullptr,
                                              bool choosing = false) {
  const std::string* target = ex.target().get("target");
  if (!target || target->empty()) {
    answer(ex, http::status::bad_request, "missing query parameter: target\n");
    return nullptr;
  }
  std::shared_ptr<const std::vector<ChannelState>> channels;
  const ChannelState* channel = requestedChannel(ex, ctx, *target, channels);
  if (!channel) return nullptr;
  std::string version = offeredVersion(*target, *channel,
                                       {.install_id = ex.target().value("install_id"),
                                        .installed = ex.target().value("client_version")});
  // A release no longer offered gets what is offered now: the launcher then learns from the
  // hashes, as before channels, that a new release came out during its update.
  if (const std::string* asked = ex.target().get("version"); asked && *asked != version) {
    const auto offered = channel->offered();
    const bool held = choosing && channel->paused && *asked == channel->current &&
                      ex.target().value("client_version") != channel->current;
    if (!held && std::find(offered.begin(), offered.end(), *asked) != offered.end())
      version = *asked;
  }
  auto release = ctx.stores.releases->release(*target, version);
  if (!release) {
    log::error("Release unreadable").err(release.error()).str("target", *target).str("version", version);
    answer(ex, http::status::internal_server_error, "release unreadable\n");
    return nullptr;
  }
  if (channel_name) *channel_name = channel->name;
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

// The "packed" member of a release's content list: each of its files that has a compressed
// form, by the file's hash. Made once per release and instance.
Result<std::shared_ptr<const std::string>> packedForms(const std::shared_ptr<const Release>& release,
                                                       const std::filesystem::path& blobs) {
  static std::mutex mutex;
  static std::map<const Release*, std::pair<std::weak_ptr<const Release>, std::shared_ptr<const std::string>>> made;
  std::lock_guard lock(mutex);
  std::erase_if(made, [](const auto& entry) { return entry.second.first.expired(); });
  if (auto it = made.find(release.get()); it != made.end()) return it->second.second;
  std::string text = "{";
  std::set<std::string> listed;
  for (const auto& [path, blob] : release->blob_by_path) {
    if (!listed.insert(blob.digest).second) continue;
    auto form = readPackedForm(blobs, blob.digest);
    if (!form) return fail(form.error());
    if (!*form) continue;
    if (text.size() > 1) text += ",";
    text += "\"" + blob.digest + "\":" + models::packedFormJson(**form);
  }
  text += "}";
  auto shared = std::make_shared<const std::string>(std::move(text));
  made.emplace(release.get(), std::pair{std::weak_ptr<const Release>(release), shared});
  return shared;
}

}  // namespace

// Where the files of the offered release may be fetched by their hashes, and in which forms:
// {"version", "hosts" (tried in order, this service last), "token" (when content needs one),
// "packed"}. A launcher that never asks uses the files route as before.
void contentListRoute(Exchange& ex, RouteContext& ctx) {
  if (!ctx.content.offered) return answer(ex, http::status::not_found, "not found\n");
  auto release = offeredRelease(ex, ctx);
  if (!release) return;
  // The open content route does not serve a release only private channels offer: its files come
  // by path, behind the key.
  if (!OpenContent::releaseOpen(*ctx.stores.releases, *ex.target().get("target"),
                                release->manifest.version)) {
    return answer(ex, http::status::not_found, "not found\n");
  }
  auto packed = packedForms(release, ctx.stores.releases->data() / "blobs");
  if (!packed) {
    log::error("Compressed forms unreadable").err(packed.error());
    return answer(ex, http::status::internal_server_error, "content list unreadable\n");
  }
  nlohmann::json head{{"version", release->manifest.version}, {"hosts", ctx.content.hosts}};
  if (!ctx.content.token_key.empty()) {
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() + ctx.content.token_lifetime).time_since_epoch())
                             .count();
    head["token"] = makeContentToken(ctx.content.token_key, expires);
    head["expires"] = expires;
  }
  std::string body = head.dump();
  body.pop_back();
  body += ",\"packed\":" + **packed + "}";
  ex.respond(textAnswer(ex.request(), http::status::ok, std::move(body), "application/json"));
}

void latestVersionRoute(Exchange& ex, RouteContext& ctx) {
  std::string channel;
  if (auto release = offeredRelease(ex, ctx, &channel, true)) {
    const std::string* target = ex.target().get("target");
    ctx.metrics.offered(target ? *target : std::string_view(), channel, release->manifest.version);
    ex.sendManifest(*release);
  }
}

void rolloutRoute(Exchange& ex, RouteContext& ctx) {
  const std::string* target = ex.target().get("target");
  if (!target || target->empty())
    return answer(ex, http::status::bad_request, "missing query parameter: target\n");
  std::shared_ptr<const std::vector<ChannelState>> channels;
  const ChannelState* channel = requestedChannel(ex, ctx, *target, channels);
  if (!channel) return;
  ex.respond(textAnswer(ex.request(), http::status::ok, models::rolloutText(channel->rollout()),
                        "application/json"));
}

void channelsRoute(Exchange& ex, RouteContext& ctx) {
  const std::string* target = ex.target().get("target");
  if (!target || target->empty()) return answer(ex, http::status::bad_request, "missing query parameter: target\n");
  std::shared_ptr<const std::vector<ChannelState>> channels;
  if (!requestedChannel(ex, ctx, *target, channels)) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *channels) {
    if (ex.grant().sees(c.name, c.is_private)) list.push_back({{"name", c.name}, {"private", c.is_private}});
  }
  ex.respond(jsonAnswer(ex.request(), http::status::ok, {{"channels", std::move(list)}}));
}

void filesRoute(Exchange& ex, RouteContext& ctx) {
  auto release = offeredRelease(ex, ctx);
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
