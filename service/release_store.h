#pragma once

// Releases on disk, below the data folder:
//   blobs/<first two hex digits>/<sha256>          every file content, stored once
//   blobs/<first two hex digits>/<sha256>.chunks   its content-defined chunks (an index)
//   targets/<target>/versions/<version>/manifest.json
//   targets/<target>/latest                         the latest version's name
// A release is published by writing its blobs, then its manifest, then switching "latest" with
// one rename, so a reader never sees a manifest whose files are missing.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sodium.h>

#include "base/result.h"
#include "models/version_info.h"

namespace orvo::service {

struct Release {
  models::VersionInfo manifest;
  std::string manifest_text;  // exactly what is served as version.json
  std::string signature;      // hex Ed25519 signature of manifest_text; empty when unsigned
  std::map<std::string, std::string> blob_by_path;  // manifest path -> content digest
};

class ReleaseStore {
 public:
  explicit ReleaseStore(std::filesystem::path data) : m_data(std::move(data)) {}

  // The latest release of `target`; ErrorKind::NotFound when the target has none.
  [[nodiscard]] Result<std::shared_ptr<const Release>> latest(const std::string& target);

  // Where a blob's bytes live, and its chunk index (blobs published before indexes have none).
  [[nodiscard]] std::filesystem::path blobPath(const std::string& digest) const;
  [[nodiscard]] std::filesystem::path chunkIndexPath(const std::string& digest) const;

  struct PublishOptions {
    std::string target;
    std::string version;
    std::filesystem::path folder;
    unsigned threads = 0;  // 0: one per core
  };
  // Hashes the folder's files in parallel (permissions taken from disk), stores the new blobs,
  // writes the manifest and makes it the latest. Refuses a version that already exists.
  [[nodiscard]] Result<models::VersionInfo> publish(const PublishOptions& options);

  [[nodiscard]] std::filesystem::path targetDir(const std::string& target) const;

  // The publisher's signing key: made once, kept in <data>/signing.key (mode 0600). Every
  // manifest published afterwards is signed with it. Returns the public key in hex.
  [[nodiscard]] Result<std::string> initSigningKey();
  [[nodiscard]] Result<std::string> signingPublicKey();

 private:
  [[nodiscard]] std::filesystem::path signingKeyFile() const;
  // The secret half of the signing key from the hex text of its file.
  Result<void> parseSigningKey(std::string_view hex, unsigned char (&secret_key)[crypto_sign_SECRETKEYBYTES]) const;

  // The release that `latest_file` names, from the cache or read from disk.
  Result<std::shared_ptr<const Release>> load(const std::string& target, const std::filesystem::path& latest_file);

  std::filesystem::path m_data;
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<const Release>> m_cache;  // "target/version"
  // Per target: the identity of the "latest" file last read and the release it named, so an
  // answer costs one stat instead of reading the file.
  std::map<std::string, std::pair<std::string, std::shared_ptr<const Release>>> m_latest;
};

// Names that may appear in paths on disk: letters, digits, ".", "_", "-" and "+", not starting
// with a dot, at most 128 characters.
[[nodiscard]] bool isSafeName(std::string_view name);

}  // namespace orvo::service
