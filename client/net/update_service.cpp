/*
 * Asks the update service for versions, content lists, channels, signed metadata and files, and
 * turns its statuses into results or worded errors. A check first settles which release this
 * install takes, then asks for that version; requests for files and the content list name the
 * offered version instead. Bodies arrive through lambdas that write to locals of the calling
 * method, so flags such as too_long or late tell it afterwards why a transfer ended. File
 * downloads can send the expected hash along, and 412 then means the release has changed.
 */
#include "client/net/update_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/logging/log.h"
#include "models/rollout.h"

namespace orvo::net {
namespace {

// How often, and for how long each time, the check waits for a service that answers 503 with
// Retry-After.
constexpr int kUnavailableRetries = 2;
// In seconds. A longer wait is not shortened to this but ends the retries, so a check sleeps at
// most 2 x 10 = 20 seconds, spread over three requests.
constexpr int kLongestRetryAfter = 10;

// An Invalid error from a sink would be worded here as a request that could not be created, so
// callers deal with their sinks' own errors before they come to this.
Error sendError(const Error& e) {
  if (is(e, ErrorKind::Invalid)) return wrap("failed to create request: ", e);
  return wrap("failed to send request: ", e);
}

}  // namespace

// For target "game" and path "a b.txt" on linux and amd64, with no channel or version, the query
// is "arch=amd64&os=linux&path=a+b.txt&target=game". Server and channel are read from the store on
// each call.
std::string UpdateServiceClient::address(const std::string& route, const std::string& target,
                                         const std::optional<std::string>& path,
                                         const std::optional<std::string>& release) const {
  std::vector<std::pair<std::string, std::string>> query = {
      {"arch", m_platform.arch}, {"os", m_platform.os}, {"target", target}};
  if (auto v = m_client_version(target)) query.emplace_back("client_version", *v);
  if (path) query.emplace_back("path", *path);
  // What a service built before channels ignores: the channel chosen in the settings and, for
  // files, the release they belong to. This install's rollout id stays here: the launcher chooses
  // its side of a rollout itself.
  if (const std::string channel = m_store.GetDownloadSettings().channel; !channel.empty()) {
    query.emplace_back("channel", channel);
  }
  // The content list belongs to the release being fetched, as files do.
  if ((path || route == "/orvo/updates/content") && m_offered_version) {
    if (auto v = m_offered_version(target)) query.emplace_back("version", *v);
  } else if (release) {
    query.emplace_back("version", *release);
  }
  return m_store.GetConfig().server + route + "?" + encodeQuery(std::move(query));
}

HttpRequest UpdateServiceClient::request(const std::string& url) const {
  HttpRequest r;
  r.url = url;
  // The name must be spelled as in host_bound_headers, whose default is X-API-Key, so that send
  // holds the key back after a redirect to another host.
  r.headers.emplace_back("X-API-Key", m_store.GetConfig().secret_key);
  return r;
}

// A failed request, another status or an unreadable answer all give nullopt, so a rollout problem
// does not stop the check. fetch cuts the answer at 4096 bytes without an error, and readRollout
// judges what is left.
std::optional<models::Rollout> UpdateServiceClient::serviceRollout(const std::string& target) {
  auto answer = m_http.fetch(request(address("/orvo/updates/rollout", target, std::nullopt)), 4096);
  // A service without staged rollouts, or one that cannot say now: the check goes on without a
  // choice, and the service offers what it offers an install it knows nothing of.
  if (!answer || answer->first.status != 200) return std::nullopt;
  auto rollout = models::readRollout(answer->second);
  if (!rollout) {
    log::warn("The service's rollout is unreadable").err(rollout.error()).str("target", target);
    return std::nullopt;
  }
  return std::move(*rollout);
}

// A signed rollout comes first; the service is asked only when there is none. Nullopt, also given
// for a rollout that is not partial, leaves the version out of the query and the choice to the
// service.
std::optional<std::string> UpdateServiceClient::chosenRelease(const std::string& target) {
  std::optional<models::Rollout> rollout = m_signed_rollout ? m_signed_rollout(target) : std::nullopt;
  if (!rollout) rollout = serviceRollout(target);
  if (!rollout || !rollout->partial()) return std::nullopt;
  return models::chooseRelease(target, *rollout, m_store.InstallId(), m_client_version(target).value_or(""));
}

Result<models::VersionInfo> UpdateServiceClient::getLatestVersionInfo(const std::string& target, std::string* text) {
  // Built once, before the loop, so that each retry asks for the same release.
  const std::string url =
      address("/orvo/updates/latest_version", target, std::nullopt, chosenRelease(target));
  log::debug("Fetching version info from: " + url);
  std::string body;
  bool body_failed = false;
  Result<HttpResponse> response = fail("no request made");
  for (int attempt = 0;; ++attempt) {
    // The sink gathers the body of any status it is asked about, so a 503's text must not end up
    // in front of the next answer.
    body.clear();
    body_failed = false;
    int retry_after = 0;
    HttpRequest r = request(url);
    // Only a plain number of seconds counts. from_chars leaves the 0 in place for a date or for a
    // number too large for an int, and the loop then gives up as it does when the header is
    // missing.
    r.on_header = [&](std::string_view name, std::string_view value) {
      if (isHeader(name, "retry-after"))
        std::from_chars(value.data(), value.data() + value.size(), retry_after);
    };
    response = m_http.send(r, [&](long) -> BodySink {
      return [&](std::string_view chunk) -> Result<void> {
        // A manifest of a large game is a few MiB at most; an error text far less.
        if (body.size() + chunk.size() > 64 * 1024 * 1024) {
          body_failed = true;
          return fail("answer is larger than 64 MiB", ErrorKind::Invalid);
        }
        body.append(chunk);
        return {};
      };
    });
    // A service that says it is in trouble for a moment (its database restarts) is asked again
    // after the wait it names, a few seconds at most and twice at most, before the check fails.
    if (!response || response->status != 503 || retry_after < 1 ||
        retry_after > kLongestRetryAfter || attempt >= kUnavailableRetries) {
      // Attempts 0 and 1 may wait and go on; a third 503 ends the loop here and falls to the
      // default case of the switch below.
      break;
    }
    log::warn("The update service is having trouble; trying again")
        .num("seconds", retry_after)
        .str("target", target);
    std::this_thread::sleep_for(std::chrono::seconds(retry_after));
  }
  if (!response && !body_failed) return fail(sendError(response.error()));
  // A body refused for its size leaves no response and so no status; 200 stands in for it, which
  // makes the refusal come back below without a wrapping text.
  const long status = response ? response->status : 200;
  if (!response || response->body_error) {
    const Error& e = response ? *response->body_error : response.error();
    if (status == 200) return fail(e);
    return fail(wrap("recieved code " + std::to_string(status) +
                         " but then had an error reading error body: ",
                     e));
  }
  switch (status) {
    case 200: {
      auto v = models::parseVersionInfo(body);
      if (!v) return v;
      if (text) *text = body;
      log::debug("Latest version info: " + models::toText(*v)).str("target", target);
      return v;
    }
    case 400: return fail("bad request: " + body.substr(0, kErrorBodyLimit));
    case 500: return fail("server error: " + body.substr(0, kErrorBodyLimit));
    default: return fail("server returned status code " + std::to_string(response->status));
  }
}

// Nullopt means the service has no list (404), which is not the same as an empty one. The limit
// holds for error texts as well, since the same sink takes them.
Result<std::optional<std::string>> UpdateServiceClient::getContentList(const std::string& target, std::size_t limit) {
  std::string body;
  bool too_long = false;
  // A list past the limit is given up at once, not read to its end.
  auto response = m_http.send(request(address("/orvo/updates/content", target, std::nullopt)), [&](long) -> BodySink {
    return [&](std::string_view chunk) -> Result<void> {
      if (body.size() + chunk.size() > limit) {
        too_long = true;
        return fail("the content list is larger than " + std::to_string(limit) + " bytes", ErrorKind::Invalid);
      }
      body.append(chunk);
      return {};
    };
  });
  if (!response) return fail(too_long ? response.error() : sendError(response.error()));
  if (response->body_error) return fail(wrap("failed to read response body: ", *response->body_error));
  switch (response->status) {
    case 200: return std::optional<std::string>(std::move(body));
    case 404: return std::optional<std::string>();
    case 400: return fail("bad request: " + body.substr(0, kErrorBodyLimit));
    case 500: return fail("server error: " + body.substr(0, kErrorBodyLimit));
    default: return fail("server returned status code " + std::to_string(response->status));
  }
}

std::string UpdateServiceClient::origin() const { return m_store.GetConfig().server; }

Result<std::string> UpdateServiceClient::getChannels(const std::string& target) {
  auto r = m_http.fetch(request(address("/orvo/updates/channels", target, std::nullopt)), 256 * 1024);
  if (!r) return fail(sendError(r.error()));
  auto& [response, body] = *r;
  switch (response.status) {
    case 200: return std::move(body);
    case 400: return fail("bad request: " + body.substr(0, kErrorBodyLimit));
    // A service built before channels has live alone.
    case 404: return std::string(R"({"channels":[{"name":"live","private":false}]})");
    case 500: return fail("server error: " + body.substr(0, kErrorBodyLimit));
    default: return fail("server returned status code " + std::to_string(response.status));
  }
}

// Sends no API key, and name goes into the address unencoded. The deadline covers the whole
// request, redirects included, unlike the stall limit, which an answer that trickles in slowly
// does not reach.
Result<std::string> UpdateServiceClient::downloadSignedMetadata(const std::string& name, std::size_t limit,
                                                                std::chrono::seconds deadline) {
  HttpRequest r;
  r.url = m_store.GetConfig().server + "/orvo/tuf/" + name;
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool late = false;
  // The answer given to curl is also stored in late, so that the code after send can tell a passed
  // deadline from a lost connection.
  r.cancelled = [&] { return late = std::chrono::steady_clock::now() > until; };
  std::string body;
  auto response = m_http.send(r, [&](long status) -> BodySink {
    if (status != 200) return nullptr;
    return [&](std::string_view chunk) -> Result<void> {
      if (body.size() + chunk.size() > limit) {
        return fail("the release information " + name + " is larger than the " + std::to_string(limit) +
                        " bytes it may take",
                    ErrorKind::Invalid);
      }
      body.append(chunk);
      return {};
    };
  });
  // Checked first because the abort can come back either as a failed send or, once the status is
  // known, as body_error.
  if (late) {
    return fail("the release information " + name + " did not arrive within " + std::to_string(deadline.count()) +
                    " s",
                ErrorKind::Network);
  }
  if (!response) {
    if (is(response.error(), ErrorKind::Invalid)) return fail(response.error());
    return fail(wrap("the release information " + name + " could not be fetched: ", sendError(response.error())));
  }
  if (response->body_error) return fail(wrap("the release information " + name + " broke off: ", *response->body_error));
  if (response->status == 404) return fail("the service has no " + name, ErrorKind::NotFound);
  if (response->status != 200) {
    return fail("the service answered " + std::to_string(response->status) + " for the release information " + name);
  }
  return body;
}

Result<void> UpdateServiceClient::downloadFile(const std::string& target, const std::string& path,
                                               const BodySink& sink) {
  return downloadFileFrom(target, path, 0, [](std::uint64_t) -> Result<void> { return {}; }, sink);
}

// start is told where the next bytes belong before any reach the sink. With offset 1000, a 206 for
// "bytes 1000-4999/5000" gives start(1000), while a 200 brings the whole file and gives start(0),
// so bytes kept from before no longer count. On 416 the method calls itself with offset 0; that
// call sends no Range and cannot repeat itself again.
Result<void> UpdateServiceClient::downloadFileFrom(const std::string& target, const std::string& path,
                                                   std::uint64_t offset,
                                                   const std::function<Result<void>(std::uint64_t)>& start,
                                                   const BodySink& sink,
                                                   std::function<bool()> cancelled,
                                                   const std::string& sha256) {
  const std::string url = address("/orvo/updates/files", target, path);
  std::string error_body;
  std::optional<Error> sink_error;
  HttpRequest req = request(url);
  // Copied, not moved, because the repeat after a 416 needs it again.
  req.cancelled = cancelled;
  // If-Match takes the hash in quotes. A service whose file has another one answers 412, which
  // becomes releaseChangedError below; when no hash was given, 412 is an ordinary failure.
  if (!sha256.empty()) req.headers.emplace_back("If-Match", "\"" + sha256 + "\"");
  std::string content_range;
  if (offset > 0) {
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    req.on_header = [&](std::string_view name, std::string_view value) {
      if (isHeader(name, "content-range")) content_range = value;
    };
  }
  auto response = m_http.send(req, [&](long status) -> BodySink {
    // A 206 counts only when a Range was sent, otherwise a part could pass for the whole file. The
    // check after send uses the same condition and must change along with it.
    if (status == 200 || (status == 206 && offset > 0)) {
      // The chooser cannot return an error, so a refusal is carried into the sink, which reports
      // it at its first call. send makes that call even for an empty body.
      std::optional<Error> refused;
      // A part must begin where this download stopped; the whole file begins at 0.
      if (status == 206 && !content_range.starts_with("bytes " + std::to_string(offset) + "-")) {
        refused = Error("the service sent another part of " + path + " than asked for (" +
                        content_range + ")", ErrorKind::Invalid);
      } else if (auto r = start(status == 206 ? offset : 0); !r) {
        refused = r.error();
      }
      return [&, refused](std::string_view chunk) -> Result<void> {
        if (refused) {
          sink_error = *refused;
          return fail(*refused);
        }
        auto r = sink(chunk);
        if (!r) sink_error = r.error();
        return r;
      };
    }
    if (status == 400) {
      return [&](std::string_view chunk) -> Result<void> {
        error_body.append(chunk.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, error_body.size())));
        return {};
      };
    }
    return nullptr;
  });
  if (!response) {
    if (sink_error) return fail(*sink_error);
    return fail(sendError(response.error()));
  }
  if (response->status == 200 || (response->status == 206 && offset > 0)) {
    if (response->body_error) return fail(wrap("failed to read response body: ", *response->body_error));
    return {};
  }
  if (response->status == 400) {
    if (response->body_error) {
      return fail(wrap("recieved code 400 but then had an error reading error body: ",
                       *response->body_error));
    }
    return fail("bad request: " + error_body);
  }
  if (response->status == 412 && !sha256.empty()) return fail(releaseChangedError(path));
  // The bytes kept do not fit the file the service has (it is shorter than they are, or the
  // service cannot continue it): the whole file comes again instead of failing every update.
  if (response->status == 416 && offset > 0) return downloadFileFrom(target, path, 0, start, sink, cancelled, sha256);
  return fail("server returned status code " + std::to_string(response->status));
}

Error releaseChangedError(const std::string& path) {
  return Error("a new release came out during the update (" + path + " changed); check for updates again",
               ErrorKind::Invalid);
}

Result<std::string> UpdateServiceClient::downloadFile(const std::string& target,
                                                      const std::string& path) {
  std::string content;
  auto r = downloadFile(target, path, [&](std::string_view chunk) -> Result<void> {
    content.append(chunk);
    return {};
  });
  if (!r) return fail(r.error());
  return content;
}

// first and last are both included: 0 and 65535 ask for 65536 bytes. Only a 206 will do; for a 200
// the null sink ends the transfer instead of reading the whole file.
Result<void> UpdateServiceClient::downloadRange(const std::string& target, const std::string& path,
                                                std::uint64_t first, std::uint64_t last, const BodySink& sink,
                                                std::function<bool()> cancelled, const std::string& sha256) {
  HttpRequest req = request(address("/orvo/updates/files", target, path));
  req.cancelled = std::move(cancelled);
  req.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  if (!sha256.empty()) req.headers.emplace_back("If-Match", "\"" + sha256 + "\"");
  std::string content_range;
  req.on_header = [&](std::string_view name, std::string_view value) {
    if (isHeader(name, "content-range")) content_range = value;
  };
  std::optional<Error> sink_error;
  // The slash closes the number, so "bytes 0-65535/" does not match an answer for 0-655359. A
  // range that the service shortens at the end of the file is refused as well, so last must lie
  // within the file.
  const std::string wanted = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
  auto response = m_http.send(req, [&](long status) -> BodySink {
    if (status != 206) return nullptr;
    if (!content_range.starts_with(wanted)) {
      sink_error = Error("the service sent another part of " + path + " than asked for (" + content_range + ")",
                         ErrorKind::Invalid);
      return [&](std::string_view) -> Result<void> { return fail(*sink_error); };
    }
    return [&](std::string_view chunk) -> Result<void> {
      auto r = sink(chunk);
      if (!r) sink_error = r.error();
      return r;
    };
  });
  if (sink_error) return fail(*sink_error);
  if (!response) return fail(sendError(response.error()));
  if (response->status == 412 && !sha256.empty()) return fail(releaseChangedError(path));
  if (response->status != 206) {
    return fail("the service answered a range of " + path + " with status code " + std::to_string(response->status));
  }
  if (response->body_error) return fail(wrap("failed to read response body: ", *response->body_error));
  return {};
}

// The index is asked for by the file's hash alone, without target, platform or version. Nullopt
// means the service has none for it.
Result<std::optional<std::string>> UpdateServiceClient::downloadChunkIndex(const std::string& sha256,
                                                                         std::size_t limit) {
  HttpRequest req = request(m_store.GetConfig().server + "/orvo/updates/chunks?" + encodeQuery({{"hash", sha256}}));
  std::string body;
  // About 36 bytes per 64 KiB of file: a 100 GiB file's index is under 60 MiB.
  limit = std::min<std::size_t>(limit, 128 << 20);
  const Error too_large("chunk index is larger than " + std::to_string(limit) + " bytes", ErrorKind::Invalid);
  bool refused = false;
  auto response = m_http.send(req, [&](long status) -> BodySink {
    if (status != 200) return nullptr;
    return [&](std::string_view chunk) -> Result<void> {
      // Set anew by each chunk, but a refusal ends the transfer, so no later chunk can clear it.
      refused = body.size() + chunk.size() > limit;
      if (refused) return fail(too_large);
      body.append(chunk);
      return {};
    };
  });
  // The refusal is the index's, not a request that could not be made.
  if (refused) return fail(too_large);
  if (!response) return fail(sendError(response.error()));
  if (response->status == 404) return std::optional<std::string>();
  if (response->status != 200) return fail("server returned status code " + std::to_string(response->status));
  if (response->body_error) return fail(wrap("failed to read response body: ", *response->body_error));
  return std::optional<std::string>(std::move(body));
}

}  // namespace orvo::net
