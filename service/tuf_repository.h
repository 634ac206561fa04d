#pragma once

// The service's signed release metadata, in The Update Framework's format, under <data>/tuf (the
// folder every instance sees, so every instance serves the same versions):
//   metadata/<N>.root.json, <N>.targets.json, <N>.snapshot.json, timestamp.json
//   targets/<target>/<version>/<sha256>.version.json    each release's manifest, as served
//   targets/chunks/<sha256>.<blob sha256>.chunks        each large file's chunk index
//   online/snapshot.key, online/timestamp.key           the only keys the service holds
// Root keys and the publisher's targets key never live here: `init` writes them to a folder the
// operator takes offline, and publish is handed the targets key.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/tuf/keys.h"
#include "base/tuf/metadata.h"

namespace orvo::service {

// Launchers rebuild files of this size and more from chunks: their indexes are signed.
inline constexpr std::int64_t kSignedIndexMinimum = 1 << 20;

// A release as the targets metadata names it.
struct SignedRelease {
  std::string target;
  std::string version;
  std::string manifest_text;
  std::vector<std::pair<std::string, std::string>> chunk_indexes;  // blob SHA-256, index
  // What the service still holds: entries of releases and blobs that the clean-up removed are left
  // out of the new targets, so that they do not grow with every release ever made. Unset: all kept.
  std::function<bool(const std::string& target, const std::string& version)> still_published;
  std::function<bool(const std::string& blob_sha256)> still_stored;
  // The channels offering each version of the target (its other releases are marked as offered
  // nowhere) and the version live offers a launcher that sends no install id. Empty: the release
  // is simply its target's latest.
  std::map<std::string, std::vector<std::string>> channels;
  std::string latest;
  // The largest share of installs each version may reach on each channel of a partial rollout
  // (the online key may narrow or pause it, never widen it). Empty: none.
  std::map<std::string, std::map<std::string, int>> shares;
  // Content hosts the publisher vouches for, in the order launchers try them: signed with the
  // release, they take the place of the unsigned list the service hands out. Empty: none signed.
  std::vector<std::string> content_hosts;
};

struct Validity {
  std::chrono::seconds root = std::chrono::days(365);
  std::chrono::seconds targets = std::chrono::days(365);
  std::chrono::seconds snapshot = std::chrono::days(30);
  std::chrono::seconds timestamp = std::chrono::days(1);
};

// Names the release in `targets`: its manifest and chunk indexes, and on every release of its
// target the channels offering it (or the release as the latest), leaving out what the release's
// `still_published` and `still_stored` say is gone. Version and expiry are the caller's.
void applyRelease(tuf::Targets& targets, const SignedRelease& release);

class TufRepository {
 public:
  explicit TufRepository(const std::filesystem::path& data) : m_dir(data / "tuf") {}

  // Whether `init` has run for this data folder.
  [[nodiscard]] bool initialised() const;

  struct InitOptions {
    std::filesystem::path keys_out;  // root-<i>.key and targets.key go here (a new folder)
    int keys = 1;
    int threshold = 1;
    std::vector<SignedRelease> releases;  // already published: signed into targets 1
    tuf::Time now;
    Validity validity;
  };
  // Makes the keys and the first version of every role. Returns the files written to keys_out.
  [[nodiscard]] Result<std::vector<std::filesystem::path>> init(const InitOptions& options);

  struct RotateOptions {
    std::vector<std::filesystem::path> old_keys;  // at least the current root's threshold
    std::vector<std::filesystem::path> new_keys;  // existing key files for the new root
    int generate = 0;                             // or this many new keys, written to keys_out
    std::filesystem::path keys_out;
    int threshold = 0;  // 0: the current one
    bool new_timestamp_key = false;
    bool new_snapshot_key = false;
    // A new publisher's targets key, written to keys_out as targets-vN.key (N the new root's
    // version); the current targets are signed again with it at once.
    bool new_targets_key = false;
    tuf::Time now;
    Validity validity;
  };
  // Root N+1 signed by a threshold of the old keys and of the new ones; returns N+1.
  [[nodiscard]] Result<std::int64_t> rotateRoot(const RotateOptions& options);

  // Signs the release into a new targets version (the publisher's key) and snapshot, runs
  // `commit` (which stores the release itself), then signs the timestamp that names them: launchers
  // see the new metadata only once the service can serve what it names. One publish at a time.
  [[nodiscard]] Result<void> publishRelease(const tuf::SigningKey& targets_key, const SignedRelease& release,
                                            const std::function<Result<void>()>& commit, tuf::Time now,
                                            const Validity& validity = {});

  // Takes targets signed elsewhere (a push from the build machine, where the publisher's key is)
  // for `release`: signed by the root's targets keys, the next version, and naming the release's
  // manifest, chunk indexes and offers as this service would sign them. Then `commit`, snapshot
  // and timestamp, as publishRelease.
  [[nodiscard]] Result<void> publishSigned(const std::string& targets_text, const SignedRelease& release,
                                           const std::function<Result<void>()>& commit, tuf::Time now,
                                           const Validity& validity = {});
  // The targets as the timestamp chain names them now.
  [[nodiscard]] Result<tuf::Targets> currentTargets() const;
  // When each role now served expires ("root", "timestamp", "snapshot", "targets"); empty before
  // "tuf init".
  [[nodiscard]] Result<std::map<std::string, tuf::Time>> expiries() const;

  // Signs a new targets version in which the releases' target offers what `releases` say (each
  // added when missing; all of one target), then runs `commit` and signs the timestamp. The
  // snapshot carries `rollouts` as the target's live rollout state (rolloutStates).
  [[nodiscard]] Result<void> publishOffers(const tuf::SigningKey& targets_key,
                                           const std::vector<SignedRelease>& releases,
                                           const std::function<Result<void>()>& commit,
                                           tuf::Time now, const nlohmann::json& rollouts,
                                           const Validity& validity = {});
  // Signs, with the online keys alone, a new snapshot whose live rollout state of `target` is
  // `rollouts`, then runs `commit` and signs the timestamp: a pause, a resume or a narrower share
  // that the publisher's targets already allow.
  [[nodiscard]] Result<void> publishRollouts(const std::string& target,
                                             const nlohmann::json& rollouts,
                                             const std::function<Result<void>()>& commit,
                                             tuf::Time now, const Validity& validity = {});
  // The shares the current targets sign for `target`'s releases, by version and channel.
  [[nodiscard]] Result<std::map<std::string, std::map<std::string, int>>> signedShares(
      const std::string& target) const;

  // Re-signs the timestamp (and the snapshot, when it nears its expiry) once the current one was
  // written `every` ago or will expire within it; under a lock, so that of several instances one
  // does it. True when signed.
  [[nodiscard]] Result<bool> refreshOnline(tuf::Time now, std::chrono::seconds every, const Validity& validity = {});

  // After an older backup of the data folder is restored: signs the timestamp and the snapshot
  // (and with `targets_key`, the targets) at versions past any a launcher may hold, the
  // milliseconds since 1970, so that launchers that took later ones than the backup's take these.
  // Returns the timestamp's new version.
  [[nodiscard]] Result<std::int64_t> recover(tuf::Time now, const tuf::SigningKey* targets_key,
                                             const Validity& validity = {});

  // The file for a request below /orvo/tuf/ ("3.root.json", "timestamp.json",
  // "targets/tolvenar/1.0/<sha>.version.json"), or nothing for a name that is not one.
  [[nodiscard]] std::optional<std::filesystem::path> fileFor(std::string_view name) const;

 private:
  [[nodiscard]] std::filesystem::path metadata() const { return m_dir / "metadata"; }
  [[nodiscard]] std::int64_t latestVersion(std::string_view role) const;
  [[nodiscard]] Result<tuf::Root> currentRoot() const;
  // The current role `role` (snapshot or targets) as the timestamp chain names it.
  [[nodiscard]] Result<tuf::Envelope> current(std::string_view role) const;
  [[nodiscard]] Result<tuf::SigningKey> onlineKey(std::string_view role) const;
  // `rollouts`: the live rollout state to sign; null keeps the current snapshot's.
  [[nodiscard]] Result<void> writeSnapshot(const tuf::Targets& targets,
                                           const std::string& targets_text, tuf::Time now,
                                           const Validity& validity,
                                           const nlohmann::json& rollouts = nullptr);
  // The current snapshot's rollout state with `target`'s entries replaced by `rollouts`.
  [[nodiscard]] nlohmann::json mergedRollouts(const std::string& target,
                                              const nlohmann::json& rollouts) const;
  [[nodiscard]] Result<void> writeTimestamp(tuf::Time now, const Validity& validity);
  // A new snapshot over the targets the current one names (new keys, or near its expiry).
  [[nodiscard]] Result<void> resignSnapshot(tuf::Time now, const Validity& validity,
                                            const nlohmann::json& rollouts = nullptr);
  [[nodiscard]] Result<void> stageReleases(const tuf::SigningKey& targets_key,
                                           const std::vector<SignedRelease>& releases,
                                           tuf::Time now, const Validity& validity,
                                           const nlohmann::json& rollouts = nullptr);

  // The next version of a role: one past `latest`, and at least the floor a recovery sets.
  [[nodiscard]] std::int64_t nextVersion(std::int64_t latest) const {
    return std::max(latest + 1, m_version_floor);
  }

  std::filesystem::path m_dir;
  std::int64_t m_version_floor = 0;
};

// What an operator must hear of `expiries` at `now`: the roles signed offline (root, targets) that
// expire within 30 days or have expired, and the online ones (which the service re-signs by
// itself) only once expired. One line each, saying what signs a new one.
[[nodiscard]] std::vector<std::string> expiryWarnings(
    const std::map<std::string, tuf::Time>& expiries, tuf::Time now);

}  // namespace orvo::service
