#pragma once

// The launcher's requests to the update service: the latest manifest of a target and the content
// of one of its files. The settings are read afresh for every request.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "client/config/config.h"
#include "client/net/http_client.h"
#include "models/rollout.h"
#include "models/version_info.h"

namespace orvo::net {

struct Platform {
  std::string os;    // "linux", "windows"
  std::string arch;  // "x86_64"
};

// The installed version of a target, or nothing when the target is unknown or has no manifest.
using ClientVersionLookup = std::function<std::optional<std::string>(const std::string& target)>;

class UpdateServiceClient {
 public:
  // `offered_version` names the release whose files are being fetched (the manifest the service
  // offered), so that a service rolling a new release out serves that release's files throughout.
  UpdateServiceClient(config::ConfigStore& store, HttpClient& http, Platform platform,
                      ClientVersionLookup client_version, ClientVersionLookup offered_version = {})
      : m_store(store), m_http(http), m_platform(std::move(platform)),
        m_client_version(std::move(client_version)), m_offered_version(std::move(offered_version)) {}

  // Where the files of the release being fetched lie by their hashes, and in which forms (JSON,
  // at most `limit` bytes): nothing from a service that has no such list (one that offers only the
  // manifest and file routes). Errors as for the manifest.
  [[nodiscard]] Result<std::optional<std::string>> getContentList(const std::string& target,
                                                                  std::size_t limit = 64 << 20);

  // The channels of `target` the key may choose from ({"channels": [{"name", "private"}]}), as
  // the service lists them. Errors as for the manifest.
  [[nodiscard]] Result<std::string> getChannels(const std::string& target);

  // The latest manifest. Errors: "bad request: %s" (400), "server error: %s" (500), "server
  // returned status code %d", "failed to send request: %w", "failed to create request: %w", or
  // the manifest reader's own error for a 200 answer that is not a manifest.
  // With `text`, it also receives the manifest exactly as the service sent it. During a staged
  // rollout it asks for the release this install chose (chosenRelease).
  [[nodiscard]] Result<models::VersionInfo> getLatestVersionInfo(const std::string& target,
                                                                 std::string* text = nullptr);

  // Streams one file's content to `sink`. Errors: "bad request: %s" (400), "server returned
  // status code %d" (any other non-200), "failed to read response body: %w", the sending errors
  // above, or the sink's own error unchanged.
  [[nodiscard]] Result<void> downloadFile(const std::string& target, const std::string& path,
                                          const BodySink& sink);

  // The same from byte `offset` on, for a download that holds the bytes before it. Before the
  // first byte, `start` learns where the bytes begin: at `offset` when the service sent that
  // part, at 0 when it sent the whole file (a service without ranges, or one that refused the
  // range with 416 and was then asked for the whole file). With `sha256`, the file
  // is asked for as the one with that hash: a service that now has another file at that path (a
  // new release came out during the update) answers 412, an error of kind Invalid.
  [[nodiscard]] Result<void> downloadFileFrom(const std::string& target, const std::string& path,
                                              std::uint64_t offset,
                                              const std::function<Result<void>(std::uint64_t)>& start,
                                              const BodySink& sink,
                                              std::function<bool()> cancelled = {},
                                              const std::string& sha256 = {});

  // Bytes `first` to `last` (both included) of one file. Anything but exactly that part (a
  // service that sends the whole file instead) is an error.
  [[nodiscard]] Result<void> downloadRange(const std::string& target, const std::string& path, std::uint64_t first,
                                           std::uint64_t last, const BodySink& sink,
                                           std::function<bool()> cancelled = {}, const std::string& sha256 = {});

  // The chunk index of the file with this SHA-256, or nothing when the service has none (one that
  // predates indexes, or speaks only the manifest and file routes). An index over `limit` bytes
  // (at most 128 MiB) is refused with ErrorKind::Invalid as soon as it passes it.
  [[nodiscard]] Result<std::optional<std::string>> downloadChunkIndex(const std::string& sha256,
                                                                     std::size_t limit = 128 << 20);

  // One file of the signed release metadata below "/orvo/tuf/" (sent without the API key, as any
  // mirror may serve it): ErrorKind::NotFound for 404; an answer over `limit` bytes, or one that
  // has not arrived whole within `deadline`, is refused.
  [[nodiscard]] Result<std::string> downloadSignedMetadata(const std::string& name, std::size_t limit,
                                                           std::chrono::seconds deadline);

  // The whole content of one file (for small files such as version.json).
  [[nodiscard]] Result<std::string> downloadFile(const std::string& target,
                                                 const std::string& path);

  // The service's base address, as the settings give it.
  [[nodiscard]] std::string origin() const;

  // The address of a request, query included; `release`, the release chosen of a staged rollout.
  [[nodiscard]] std::string address(const std::string& route, const std::string& target,
                                    const std::optional<std::string>& path,
                                    const std::optional<std::string>& release = std::nullopt) const;

  // Of a staged rollout on the player's channel, the side this install takes: worked out here from
  // its own id, which never leaves the launcher. Nothing without a rollout.
  [[nodiscard]] std::optional<std::string> chosenRelease(const std::string& target);
  // With signed release metadata: the rollout as it signs it, asked before the service is; nothing
  // when it signs none for the channel.
  using SignedRollout = std::function<std::optional<models::Rollout>(const std::string& target)>;
  void setSignedRollout(SignedRollout source) { m_signed_rollout = std::move(source); }

 private:
  HttpRequest request(const std::string& url) const;
  // The rollout as the service tells it; nothing from one that has none or cannot say.
  std::optional<models::Rollout> serviceRollout(const std::string& target);

  config::ConfigStore& m_store;
  HttpClient& m_http;
  Platform m_platform;
  ClientVersionLookup m_client_version;
  ClientVersionLookup m_offered_version;
  SignedRollout m_signed_rollout;
};

// The error of a file asked for by its hash that the service no longer has at that path.
[[nodiscard]] Error releaseChangedError(const std::string& path);

// Error bodies are read up to this many bytes; the rest is not kept.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

}  // namespace orvo::net
