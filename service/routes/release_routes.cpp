// The routes a build machine publishes a pushed release through (keys with the publish scope):
// which blobs and chunks the service lacks, and the publish itself. The chunks travel by the
// upload route (upload_routes.cpp).

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/logging/log.h"
#include "service/release_uploads.h"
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

std::vector<std::string> textList(const json& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.contains(key) || !doc[key].is_array()) return out;
  for (const auto& v : doc[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Result<PushedRelease> pushedRelease(const json& doc) {
  try {
    PushedRelease r;
    r.target = doc.at("target").get<std::string>();
    r.version = doc.at("version").get<std::string>();
    r.channel = doc.value("channel", std::string(kLiveChannel));
    r.percent = doc.value("percent", 100);
    r.is_private = doc.value("private", false);
    r.signed_targets = doc.value("targets", "");
    for (const auto& f : doc.at("files")) {
      PushedFile file{f.at("path").get<std::string>(), f.at("size").get<std::int64_t>(), f.at("hash").get<std::string>(),
                      static_cast<std::uint32_t>(std::stoul(f.value("permissions", "644"), nullptr, 8)), {}};
      if (f.contains("chunks")) file.chunks = f["chunks"].get<std::vector<std::string>>();
      r.files.push_back(std::move(file));
    }
    return r;
  } catch (const std::exception& e) {
    return fail(std::string("the release is not readable: ") + e.what(), ErrorKind::Invalid);
  }
}

// A push request's body: a JSON object, read within the limits of a release's list of files and
// chunks (many values, a few levels deep).
Result<json> pushBody(const Request& req) {
  auto read = readJson(req.body(), {.depth = 16, .members = 1024, .values = 1 << 24, .bytes = 64 << 20});
  if (!read) return fail("the body is refused: " + read.error().text(), ErrorKind::Invalid);
  if (!read->is_object()) return fail("the body is not a JSON object", ErrorKind::Invalid);
  return std::move(*read);
}

}  // namespace

void releasesMissingRoute(Exchange& ex, RouteContext& ctx) {
  ex.answerLater([&releases = *ctx.stores.releases](const Request& req) {
    auto body = pushBody(req);
    if (!body) return jsonAnswer(req, http::status::bad_request, {{"message", body.error().text()}});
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
  ex.answerLater([&releases = *ctx.stores.releases](const Request& req) {
    auto body = pushBody(req);
    if (!body) return jsonAnswer(req, http::status::bad_request, {{"message", body.error().text()}});
    const json doc = std::move(*body);
    auto release = pushedRelease(doc);
    if (!release) return refusal(req, release.error());
    ReleaseUploads uploads(releases);
    auto published = uploads.publish(*release);
    if (!published) return refusal(req, published.error());
    return jsonAnswer(req, http::status::ok,
                      {{"message", "published " + release->target + " " + release->version},
                       {"files", published->files ? published->files->size() : 0}});
  });
}

}  // namespace orvo::service
