#pragma once

// Releases pushed from a build machine: it learns which of its files' contents (blobs) and
// content-defined chunks the service lacks, uploads only those chunks, each checked against its
// SHA-256 and kept in <data>/uploads/, and then has the release published in one step: every
// missing blob is put together from uploaded chunks and from the chunks of blobs already stored,
// checked against its SHA-256 and size, and the release is published as a local publish is.
// Uploads that no publish used expire with the clean-up once a day old.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/version_info.h"
#include "service/release_store.h"

namespace orvo::service {

// How long an upload waits for the publish that uses it.
inline constexpr std::chrono::hours kUploadExpiry{24};

struct PushedFile {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  std::uint32_t mode = 0644;
  // Its chunks in order, by SHA-256: needed only for a blob the service lacks.
  std::vector<std::string> chunks;
};

struct PushedRelease {
  std::string target;
  std::string version;
  std::vector<PushedFile> files;
  std::string channel = "live";
  int percent = 100;
  bool is_private = false;
  std::string signed_targets;  // with signed metadata: the new targets, signed by the publisher
};

class ReleaseUploads {
 public:
  explicit ReleaseUploads(ReleaseStore& store) : m_store(store), m_dir(store.data() / "uploads") {}

  // The blobs, then the chunks, among those named that the service has nowhere: not stored, not
  // in a stored blob of `target`'s releases, not uploaded. The stored blobs that hold the others
  // are pinned, so that a clean-up running during the push keeps them.
  [[nodiscard]] Result<std::vector<std::string>> missingBlobs(const std::vector<std::string>& blobs);
  [[nodiscard]] Result<std::vector<std::string>> missingChunks(const std::string& target,
                                                               const std::vector<std::string>& chunks);

  // Keeps an uploaded chunk once its bytes are the ones `sha256` names and at most the largest
  // chunk; ErrorKind::Invalid for anything else, and nothing is kept.
  [[nodiscard]] Result<void> keep(const std::string& sha256, std::string_view bytes);

  // Puts the missing blobs together and publishes the release; the uploads it used go.
  [[nodiscard]] Result<models::VersionInfo> publish(const PushedRelease& release);

  // Removes uploads and unfinished put-togethers older than `expiry`; returns the bytes freed.
  [[nodiscard]] std::int64_t expire(std::chrono::seconds expiry, bool dry_run = false);

 private:
  struct Source {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  // Where each chunk of the stored blobs of `target`'s releases, and of the pinned ones, lies.
  [[nodiscard]] Result<std::map<std::string, Source>> storedChunks(const std::string& target);
  void pin(const std::set<std::string>& blobs);
  [[nodiscard]] Result<void> assemble(const PushedFile& file, const std::map<std::string, Source>& stored,
                                      const std::filesystem::path& to);

  ReleaseStore& m_store;
  std::filesystem::path m_dir;
};

// The stored blobs that pushes under way rely on (for whole files or chunks), which the clean-up
// keeps until the push's uploads expire.
[[nodiscard]] std::set<std::string> pinnedBlobs(const std::filesystem::path& data);

}  // namespace orvo::service
