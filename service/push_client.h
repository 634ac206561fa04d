#pragma once

// `push`: a release from a build machine to a running service. The folder's files are hashed and
// cut into chunks here; the service names the blobs and chunks it lacks; only those chunks are
// uploaded (each checked by the service against its SHA-256), and the service then publishes the
// release in one step. A push cut off and run again uploads only what did not arrive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvo::service {

// Upload requests in flight at once, unless a push says otherwise: over a link with delay, one
// after another would wait a round trip for each.
inline constexpr unsigned kUploadLanes = 8;

// How far a push has come, for whoever shows it.
struct PushProgress {
  enum class Stage { Hashing, Hashed, Uploading, Uploaded, Published };
  Stage stage = Stage::Hashing;
  std::int64_t done = 0;   // bytes hashed or uploaded so far
  std::int64_t total = 0;  // of the stage
  double seconds = 0;      // since the stage began
};

struct PushOptions {
  std::string url;      // the service, "https://updates.example:8443"
  std::string api_key;  // a key with the publish scope
  std::string ca_file;  // trusted authorities for TLS; empty: the system's
  std::string target;
  std::string version;
  std::filesystem::path folder;
  std::string channel = "live";
  int percent = 100;
  bool is_private = false;
  // With signed metadata: the publisher's targets key, which signs the release's targets here.
  std::filesystem::path targets_key;
  // Content hosts signed into the release with it (needs `targets_key`).
  std::vector<std::string> content_hosts;
  // Upload requests in flight at once.
  unsigned lanes = kUploadLanes;
  // Told of each stage's start and end, and of uploads as they arrive (from several threads, one
  // at a time).
  std::function<void(const PushProgress&)> progress;
};

struct PushReport {
  std::size_t files = 0;
  std::int64_t bytes = 0;           // of the release
  std::int64_t uploaded_bytes = 0;  // sent as chunks
  std::size_t uploaded_chunks = 0;
};

[[nodiscard]] Result<PushReport> pushRelease(const PushOptions& options);

}  // namespace orvo::service
