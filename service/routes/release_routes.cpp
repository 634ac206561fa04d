// The routes a build machine publishes a pushed release through (keys with the publish scope):
// which blobs and chunks the service lacks, and the publish itself. The chunks travel by the
// upload route (upload_routes.cpp).

#include <nlohmann/json.hpp>

#include "base/logging/log.h"
#include "service/release_uploads.h"
#include "service/routes/push_request.h"
#include "service/routes/route_table.h"
#include "service/tuf_repository.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

StringResponse refusal(const Request& req, const Error& e) {
  const auto status = is(e, ErrorKind::AlreadyExists) ? http::status::conflict
                      : is(e, ErrorKind::Invalid) || is(e, ErrorKind::NotFound)
                          ? http::status::bad_request
                          : http::status::internal_server_error;
  if (status == http::status::internal_server_error) log::error("A pushed release failed").err(e);
  return jsonAnswer(req, status, {{"message", e.text()}});
}

// Why a publish of the version `doc` names would be refused: taken already, or unsigned where the
// service's releases are signed. Nothing when it would not be.
std::optional<Error> publishRefusal(ReleaseStore& releases, const json& doc) {
  const std::string target = doc.value("target", "");
  const std::string version = doc["version"].is_string() ? doc["version"].get<std::string>() : "";
  if (target.empty() || version.empty())
    return Error("a target and a version are needed", ErrorKind::Invalid);
  if (releases.release(target, version)) return ReleaseStore::alreadyPublished(target, version);
  const auto signs = doc.find("signed");
  if (signs != doc.end() && signs->is_boolean() && !signs->get<bool>() &&
      TufRepository(releases.data()).initialised()) {
    return Error(
        "this service's releases are signed: push needs --targets-key FILE, the publisher's key",
        ErrorKind::Invalid);
  }
  return std::nullopt;
}

}  // namespace

void releasesMissingRoute(Exchange& ex, RouteContext& ctx) {
  ex.answerLater([&releases = *ctx.stores.releases](const Request& req) {
    auto body = readPushBody(req.body());
    if (!body)
      return jsonAnswer(req, http::status::bad_request, {{"message", body.error().text()}});
    const json doc = std::move(*body);
    // Asked before the build machine hashes anything: what the publish would refuse.
    if (doc.contains("version")) {
      if (auto refused = publishRefusal(releases, doc); refused) return refusal(req, *refused);
    }
    ReleaseUploads uploads(releases);
    auto blobs = uploads.missingBlobs(textList(doc, "blobs"));
    if (!blobs) return refusal(req, blobs.error());
    const std::string target = doc.value("target", "");
    auto chunks = uploads.missingChunks(target, textList(doc, "chunks"));
    if (!chunks) return refusal(req, chunks.error());
    json answer = {{"blobs", *blobs}, {"chunks", *chunks}};
    // What a publish would change, for a build machine that signs the release's metadata.
    if (auto channels = releases.channels(target))
      answer["channels"] = json::parse(channelsText(**channels));
    return jsonAnswer(req, http::status::ok, answer);
  });
}

void releasePublishRoute(Exchange& ex, RouteContext& ctx) {
  ex.answerLater([&releases = *ctx.stores.releases, &metrics = ctx.metrics](const Request& req) {
    auto body = readPushBody(req.body());
    if (!body)
      return jsonAnswer(req, http::status::bad_request, {{"message", body.error().text()}});
    const json doc = std::move(*body);
    auto release = pushedRelease(doc);
    if (!release) return refusal(req, release.error());
    ReleaseUploads uploads(releases);
    auto published = uploads.publish(*release);
    if (!published) return refusal(req, published.error());
    metrics.published();
    return jsonAnswer(req, http::status::ok,
                      {{"message", "published " + release->target + " " + release->version},
                       {"files", published->files ? published->files->size() : 0}});
  });
}

}  // namespace orvo::service
