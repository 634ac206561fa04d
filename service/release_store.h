#pragma once

// Releases: content-addressed blobs in one folder (shared by every instance that serves them), and
// the release metadata (manifests, signatures, the latest version per target, chunk indexes) in
// that folder too, or in PostgreSQL when instances share their state. The folder:
//   blobs/<first two hex digits>/<sha256>          every file content, stored once
//   blobs/<first two hex digits>/<sha256>.chunks   its content-defined chunks (an index)
//   blobs/<first two hex digits>/<sha256>.packed   its compressed form (content_packing.h)
//   targets/<target>/versions/<version>/manifest.json   (and manifest.sig)
//   targets/<target>/channels.json                  what each channel offers (see channels.h)
//   targets/<target>/latest                         the version live offers a launcher that sends
//                                                   no install id (older instances read it too)
// A release is published by writing its blobs, then its metadata, then switching the channels in
// one step, so a reader never sees a manifest whose files are missing.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/result.h"
#include "models/version_info.h"
#include "service/channels.h"
#include "service/file_stamp.h"
#include "service/tuf_repository.h"

namespace orvo::service {

struct Release {
  models::VersionInfo manifest;
  std::string manifest_text;  // exactly what is served as version.json
  std::string signature;      // hex Ed25519 signature of manifest_text; empty when unsigned
  // The whole HTTP/1.1 answer carrying manifest_text, made once: most requests are for it.
  std::shared_ptr<const std::string> manifest_answer;
  struct Blob {
    std::string digest;  // the content's SHA-256
    std::string file;    // where its bytes are
  };
  std::map<std::string, Blob, std::less<>> blob_by_path;  // by manifest path
};

class ReleaseStore {
 public:
  explicit ReleaseStore(std::filesystem::path data) : m_data(std::move(data)) {}
  virtual ~ReleaseStore() = default;

  // The latest release of `target`; ErrorKind::NotFound when the target has none.
  [[nodiscard]] virtual Result<std::shared_ptr<const Release>> latest(const std::string& target) = 0;

  // The channels of `target`, live among them; a target published before channels has live alone,
  // offering its latest release to every install. ErrorKind::NotFound for a target without releases.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<ChannelState>>> channels(const std::string& target);
  // Sets one channel of `target` (made when new) once the versions it names are published. With
  // signed metadata, a change of what the target's channels offer is signed with `targets_key`
  // (and refused without it).
  [[nodiscard]] Result<void> setChannel(const std::string& target, const ChannelState& state,
                                        const std::optional<std::filesystem::path>& targets_key);
  // A blob's chunk index; ErrorKind::NotFound for blobs published before indexes.
  [[nodiscard]] virtual Result<std::string> chunkIndex(const std::string& digest) = 0;

  // The targets that have releases out on a channel, sorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> targetNames() = 0;
  // Every published version of `target` with when it was published (UTC text), oldest first.
  [[nodiscard]] virtual Result<std::vector<std::pair<std::string, std::string>>> publishedVersions(
      const std::string& target) = 0;
  // One published release; ErrorKind::NotFound when there is no such version.
  [[nodiscard]] virtual Result<std::shared_ptr<const Release>> release(const std::string& target,
                                                                      const std::string& version) = 0;

  // What a publish of a version that exists is refused with (ErrorKind::AlreadyExists).
  [[nodiscard]] static Error alreadyPublished(const std::string& target,
                                              const std::string& version);

  // Where a blob's bytes live.
  [[nodiscard]] std::filesystem::path blobPath(const std::string& digest) const;

  struct PublishOptions {
    std::string target;
    std::string version;
    std::filesystem::path folder;
    unsigned threads = 0;  // 0: one per core
    // The publisher's key for the signed metadata; a data folder that has it ("tuf init") takes
    // no release without it.
    std::optional<std::filesystem::path> targets_key;
    // The key of the manifest signature that launchers built before signed metadata check
    // (version.json.sig); without it, <data>/signing.key when one is there.
    std::optional<std::filesystem::path> signing_key;
    // The channel the release goes out on, to this share of its installs (the rest keep the
    // channel's release before it); `is_private` marks a channel made by this publish.
    std::string channel = std::string(kLiveChannel);
    int percent = 100;
    bool is_private = false;
    // Permissions by manifest path, over those on disk (a pushed release names its own).
    std::map<std::string, std::uint32_t> modes;
    // Instead of `targets_key`: the new targets, signed on the build machine (a push).
    std::optional<std::string> signed_targets;
    // zstd's level for the compressed forms of new blobs; 0: none.
    int packing_level = 12;
    // With signed metadata: content hosts signed into the release (see SignedRelease).
    std::vector<std::string> content_hosts;
  };
  // Hashes the folder's files in parallel (permissions taken from disk), stores the new blobs,
  // writes the manifest and puts it out on its channel. Refuses a version that already exists.
  [[nodiscard]] Result<models::VersionInfo> publish(const PublishOptions& options);

  // The launcher signing key of launchers built before signed metadata: made once in `file` (mode
  // 0600; by default <data>/signing.key, where publish finds it by itself). Manifests published
  // with it carry its signature. Returns the public key in hex.
  [[nodiscard]] Result<std::string> initSigningKey(const std::optional<std::filesystem::path>& file = std::nullopt);
  [[nodiscard]] Result<std::string> signingPublicKey(const std::optional<std::filesystem::path>& file = std::nullopt);

  struct GcOptions {
    int keep = 3;  // the newest versions of each target kept (those its channels name always are)
    // A blob written or reused this recently stays whatever names it: a publish on another
    // machine over the shared folder may be about to name it.
    std::chrono::seconds grace{3600};
    // Nothing is removed: the report says what would be.
    bool dry_run = false;
  };
  struct GcReport {
    std::size_t releases = 0;
    std::size_t blobs = 0;
    std::int64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> removed;  // target, version
  };
  // Removes the releases past the kept ones, then every blob and chunk index that no kept release
  // names. Publishes on this machine wait for it, and it for them.
  [[nodiscard]] Result<GcReport> collectGarbage(const GcOptions& options);

  // Held while a publish or push stores and names blobs (shared) or the clean-up removes them
  // (exclusive): on this machine, and for stores in PostgreSQL on every machine of the database.
  struct CleanUpLock {
    virtual ~CleanUpLock() = default;
  };
  enum class Holding { Shared, Exclusive };
  [[nodiscard]] virtual Result<std::unique_ptr<CleanUpLock>> lockAgainstCleanUp(Holding holding);

  // The releases that the channels of every target offer, as the signed metadata names them (for
  // "tuf init").
  [[nodiscard]] Result<std::vector<SignedRelease>> offeredForSigning();
  [[nodiscard]] const std::filesystem::path& data() const { return m_data; }

 protected:
  struct NewRelease {
    std::string target;
    std::string version;
    std::string manifest_text;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> chunk_indexes;  // blob digest, index
    std::string channels_text;  // the target's channels with the release on its own
    std::string latest;         // what live offers a launcher without an install id
  };
  [[nodiscard]] virtual Result<bool> published(const std::string& target, const std::string& version) = 0;
  // Stores the release's metadata and the target's channels, all at once.
  [[nodiscard]] virtual Result<void> commit(const NewRelease& release) = 0;
  // The target's channels as stored; nothing for a target published before channels. Called for
  // every request: implementations keep what they read.
  [[nodiscard]] virtual Result<std::optional<std::string>> storedChannels(const std::string& target) = 0;
  // Replaces the target's channels and the version that live offers without an install id.
  [[nodiscard]] virtual Result<void> storeChannels(const std::string& target, const std::string& text,
                                                   const std::string& latest) = 0;

  // Forgets one release that is not a target's latest.
  [[nodiscard]] virtual Result<void> removeRelease(const std::string& target, const std::string& version) = 0;
  // Forgets the chunk indexes of blobs other than `named` (a store that keeps them beside the
  // blobs loses them with the blobs).
  [[nodiscard]] virtual Result<void> keepChunkIndexes(const std::set<std::string>& named) = 0;

  // A release from its manifest's text; `name` says which, in errors.
  [[nodiscard]] Result<std::shared_ptr<const Release>> makeRelease(std::string manifest_text, std::string signature,
                                                                          const std::string& name);

  std::filesystem::path m_data;

 private:
  [[nodiscard]] std::filesystem::path signingKeyFile() const;
  // The releases `channels` offer, each with what the target's channels offer, for signing.
  [[nodiscard]] Result<std::vector<SignedRelease>> offeredReleases(const std::string& target,
                                                                   const std::vector<ChannelState>& channels);

  std::mutex m_channels_mutex;
  struct ParsedChannels {
    std::string text;
    std::shared_ptr<const std::vector<ChannelState>> channels;
  };
  std::map<std::string, ParsedChannels, std::less<>> m_channels;  // by target
  // The secret half of the signing key from the hex text of its file.
  Result<void> parseSigningKey(std::string_view hex, const std::filesystem::path& file,
                               unsigned char (&secret_key)[crypto_sign_SECRETKEYBYTES]) const;
};

// Everything in the data folder.
class FolderReleaseStore final : public ReleaseStore {
 public:
  using ReleaseStore::ReleaseStore;

  [[nodiscard]] Result<std::shared_ptr<const Release>> latest(const std::string& target) override;
  [[nodiscard]] Result<std::string> chunkIndex(const std::string& digest) override;
  [[nodiscard]] Result<std::vector<std::string>> targetNames() override;
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> publishedVersions(
      const std::string& target) override;
  [[nodiscard]] Result<std::shared_ptr<const Release>> release(const std::string& target,
                                                              const std::string& version) override;

  [[nodiscard]] std::filesystem::path chunkIndexPath(const std::string& digest) const;
  [[nodiscard]] std::filesystem::path targetDir(const std::string& target) const;

 private:
  [[nodiscard]] Result<bool> published(const std::string& target, const std::string& version) override;
  [[nodiscard]] Result<void> commit(const NewRelease& release) override;
  [[nodiscard]] Result<void> removeRelease(const std::string& target, const std::string& version) override;
  [[nodiscard]] Result<void> keepChunkIndexes(const std::set<std::string>&) override { return {}; }
  [[nodiscard]] Result<std::optional<std::string>> storedChannels(const std::string& target) override;
  [[nodiscard]] Result<void> storeChannels(const std::string& target, const std::string& text,
                                           const std::string& latest) override;
  // The release that `latest_file` names, from the cache or read from disk.
  Result<std::shared_ptr<const Release>> load(const std::string& target, const std::filesystem::path& latest_file);

  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<const Release>> m_cache;  // "target/version"
  // Per target: the "latest" file's path, its identity when last read and the release it named,
  // so an answer costs one stat instead of reading the file.
  struct Latest {
    std::string file;
    FileStamp stamp;
    std::chrono::steady_clock::time_point checked;
    std::shared_ptr<const Release> release;
  };
  std::map<std::string, Latest, std::less<>> m_latest;
  struct StoredChannels {
    FileStamp stamp;
    std::chrono::steady_clock::time_point checked;
    std::optional<std::string> text;
  };
  std::map<std::string, StoredChannels, std::less<>> m_stored_channels;
};

// Names that may appear in paths on disk: letters, digits, ".", "_", "-" and "+", not starting
// with a dot, at most 128 characters.
[[nodiscard]] bool isSafeName(std::string_view name);

}  // namespace orvo::service
