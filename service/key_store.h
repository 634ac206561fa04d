#pragma once

// API keys, kept as SHA-256 hashes: in <data>/keys.json, or in PostgreSQL when instances share
// their state. A key is shown once, when it is made.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/file_stamp.h"

namespace orvo::service {

// What a key may be used for: the routes a launcher updates through (manifests, files, chunk
// indexes, crash reports), the game server's console, and publishing.
enum class Scope : unsigned { Updates = 1, Console = 2, Publish = 4 };
inline constexpr unsigned kEveryScope = 7;

// "updates", "console" or "publish"; nothing for another word.
[[nodiscard]] std::optional<Scope> scopeNamed(std::string_view name);
// The scopes of a key as written in `keys list` and stored: "updates,console,channel:beta"; and
// back (words it does not know count for nothing).
[[nodiscard]] std::string scopeText(unsigned scopes, const std::vector<std::string>& channels = {});
[[nodiscard]] unsigned scopesFromText(std::string_view text);
// The private channels a key's scope text names ("channel:beta").
[[nodiscard]] std::vector<std::string> channelsFromText(std::string_view text);

struct KeyEntry {
  std::string name;
  std::string hash;  // hex SHA-256 of the key
  std::string created;
  // What it may do; a key made before keys had scopes may do everything.
  unsigned scopes = kEveryScope;
  std::vector<std::string> channels;  // the private channels it sees
};

// Who a request's key belongs to, and what it may do.
struct KeyGrant {
  std::string name;
  unsigned scopes = kEveryScope;
  std::vector<std::string> channels;

  [[nodiscard]] bool allows(Scope s) const { return (scopes & static_cast<unsigned>(s)) != 0; }
  // Every key sees the channels open to all; a private one only a key that names it, or one that
  // may publish (which keys made before scopes may).
  [[nodiscard]] bool sees(std::string_view channel, bool is_private) const {
    return !is_private || allows(Scope::Publish) ||
           std::find(channels.begin(), channels.end(), channel) != channels.end();
  }
};

using KeyDigest = std::array<unsigned char, 32>;

// The keys as a request checks them: sorted by digest, so a check is a search without allocating.
class KeySet {
 public:
  explicit KeySet(const std::vector<KeyEntry>& entries);
  // The key whose SHA-256 is `digest`.
  [[nodiscard]] std::optional<KeyGrant> find(const KeyDigest& digest) const;

 private:
  std::vector<std::pair<KeyDigest, KeyGrant>> m_keys;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Makes a new random key under `name` for `scopes`, stores its hash and returns the key itself.
  [[nodiscard]] Result<std::string> add(const std::string& name, unsigned scopes = kEveryScope,
                                        const std::vector<std::string>& channels = {});
  // Forgets every key of that name; false when there was none.
  [[nodiscard]] virtual Result<bool> remove(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<KeyEntry>> list() = 0;

  // The key's name and scopes, when `key` is one of them. Changes made while the service runs, by
  // this instance or any other, are seen. An error when the keys cannot be read (the database is
  // down): the key may well be good.
  [[nodiscard]] virtual Result<std::optional<KeyGrant>> verify(std::string_view key) = 0;

 protected:
  // Stores `entry`; a name that a key has already is refused (nameInUse).
  [[nodiscard]] virtual Result<void> insert(const KeyEntry& entry) = 0;
  [[nodiscard]] static Error nameInUse(const std::string& name);
};

// The keys in one JSON file, replaced by a rename on every change.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : m_file(std::move(file)) {}

  [[nodiscard]] Result<bool> remove(const std::string& name) override;
  [[nodiscard]] Result<std::vector<KeyEntry>> list() override;
  [[nodiscard]] Result<std::optional<KeyGrant>> verify(std::string_view key) override;

 private:
  [[nodiscard]] Result<void> insert(const KeyEntry& entry) override;
  Result<std::vector<KeyEntry>> load();
  Result<void> save(const std::vector<KeyEntry>& entries);

  std::filesystem::path m_file;
  std::mutex m_mutex;
  std::optional<KeySet> m_cache;
  FileStamp m_cache_stamp;  // the file as last read
  std::chrono::steady_clock::time_point m_checked;
};

[[nodiscard]] KeyDigest keyDigest(std::string_view key);

}  // namespace orvo::service
