#pragma once

// What the launcher trusts of the service's releases: The Update Framework's client workflow over
// the signed metadata the service (or any mirror) serves. Starting from the build's root, it takes
// each newer root that a threshold of the old and of the new root keys signed, then the timestamp,
// the snapshot and the targets, checking signatures, versions (no rollback), expiry and sizes.
// What it accepted stays in the settings folder, so a later service cannot take the launcher back
// to older releases. A manifest, chunk index or launcher release is then taken only when its length
// and SHA-256 are the ones the signed targets name.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tuf/metadata.h"
#include "models/rollout.h"

namespace orvo {

struct ReleaseTrustOptions {
  std::string built_in_root;      // the build's trusted root (a root.json)
  std::filesystem::path folder;   // where accepted metadata is kept (in the settings folder)
  // One metadata file of the repository ("timestamp.json", "3.root.json"), at most `limit` bytes;
  // ErrorKind::NotFound when the repository has no such file.
  std::function<Result<std::string>(const std::string& name, std::size_t limit)> fetch;
  std::function<tuf::Time()> now;
};

// The most each kind of metadata may take, whatever length the metadata above it names.
inline constexpr std::size_t kRootLimit = 512 * 1024;
inline constexpr std::size_t kTimestampLimit = 16 * 1024;
inline constexpr std::size_t kSnapshotLimit = 4 << 20;
inline constexpr std::size_t kTargetsLimit = 64 << 20;
// Roots taken in one refresh; a service offering more is refused.
inline constexpr int kMaxRootRotations = 64;

class ReleaseTrust {
 public:
  // Fails when the built-in root (or the kept one) cannot be read.
  [[nodiscard]] static Result<std::unique_ptr<ReleaseTrust>> create(ReleaseTrustOptions options);

  // Runs the workflow: root, timestamp, snapshot, targets. Errors say in a player's words what was
  // refused; what was accepted before stays trusted.
  [[nodiscard]] Result<void> refresh();

  // The signed targets' entry `name` must match `content` exactly.
  [[nodiscard]] Result<void> checkTarget(const std::string& name, std::string_view content) const;
  // `manifest_text` (a latest manifest, an installed version.json) must be a release the signed
  // targets offer on `channel` (empty: live; live too for a channel the target does not have), or,
  // for targets signed without channels, the one they name as the latest.
  [[nodiscard]] Result<void> checkOffered(const std::string& target, const std::string& channel,
                                          std::string_view manifest_text) const;
  // Whether the signed targets name a chunk index for the blob with this SHA-256.
  [[nodiscard]] bool namesChunkIndex(const std::string& blob_sha256) const;
  [[nodiscard]] Result<void> checkChunkIndex(const std::string& blob_sha256, std::string_view index) const;

  // The content hosts the signed targets name for this release, in order; nothing when the
  // publisher signed none (an entry's list that is not one of http(s) addresses counts as none).
  [[nodiscard]] std::optional<std::vector<std::string>> contentHosts(const std::string& target,
                                                                     const std::string& version) const;

  // The staged rollout of `target` on `channel` (empty: live) as signed: the release the
  // publisher's targets offer there with the largest share they allow, the other release they offer
  // there, and the share and pause that the online key signs in the snapshot, within that share.
  // An online state that names a larger share is refused (the rollout then counts as paused); one
  // that names another release is not about this rollout. Nothing when the targets sign no share
  // for the channel (no rollout, or targets signed before shares).
  [[nodiscard]] std::optional<models::Rollout> signedRollout(const std::string& target,
                                                             const std::string& channel) const;

  // The version of the trusted root (tests, logs).
  [[nodiscard]] std::int64_t rootVersion() const;

 private:
  explicit ReleaseTrust(ReleaseTrustOptions options) : m_options(std::move(options)) {}
  Result<void> updateRoot();
  Result<void> updateTimestamp();
  Result<void> updateSnapshot();
  Result<void> updateTargets();
  // The file of `role` that `meta` (from the metadata `named_by`) names: fetched by its version,
  // of the length and hash named, signed by the role's keys and of that very version.
  Result<tuf::Envelope> fetchNamed(std::string_view role, const tuf::MetaFile& meta, std::size_t limit,
                                   std::string_view named_by, std::string& text);
  Result<void> keep(const std::string& file, std::string_view text);
  Result<void> notExpired(std::string_view role, tuf::Time expires) const;

  ReleaseTrustOptions m_options;
  mutable std::mutex m_mutex;  // the trusted metadata; refresh and checks may run on several tasks
  tuf::Root m_root;
  std::optional<tuf::Timestamp> m_timestamp;
  std::optional<tuf::Snapshot> m_snapshot;
  std::optional<tuf::Targets> m_targets;
  std::string m_targets_text;
};

}  // namespace orvo
