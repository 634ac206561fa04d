// The routes a build machine publishes a pushed release through (keys with the publish scope):
// which blobs and chunks the service lacks, and the publish itself. The chunks travel by the
// upload route (upload_routes.cpp).

#include <nlohmann/json.hpp>

#include "base/logging/log.h"
#include "service/release_uploads.h"
#include "service/routes/push_request.h"
#include "service/routes/route_table.h"

namespace orvo::service {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

StringResponse refusal(const Request& req, const Error& e) {
  const auto status = is(e, ErrorKind::Invalid) || is(e, ErrorKind::NotFound) ? http::status::bad_request
                                                                               : http::status::internal_server_error;
  if (status == http::status::internal_server_error) log::error("A pushed release failed").err(e);
  return jsonAnswer(req, status, {{"message", e.text()}});
}

}  // namespace

void releasesMissingRoute(Exchange& ex, RouteContext& ctx) {
  ex.answerLater([&releases = *ctx.stores.releases](const Request& req) {
    auto body = readPushBody(req.body());
    if (!body)
      return jsonAnswer(req, http::status::bad_request, {{"message", body.error().text()}});
    const json doc = std::move(*body);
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
