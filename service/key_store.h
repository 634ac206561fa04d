#pragma once

// API keys, kept as SHA-256 hashes: in <data>/keys.json, or in PostgreSQL when instances share
// their state. A key is shown once, when it is made.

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

struct KeyEntry {
  std::string name;
  std::string hash;  // hex SHA-256 of the key
  std::string created;
};

using KeyDigest = std::array<unsigned char, 32>;

// The keys as a request checks them: sorted by digest, so a check is a search without allocating.
class KeySet {
 public:
  explicit KeySet(const std::vector<KeyEntry>& entries);
  // The name of the key whose SHA-256 is `digest`.
  [[nodiscard]] std::optional<std::string> find(const KeyDigest& digest) const;

 private:
  std::vector<std::pair<KeyDigest, std::string>> m_keys;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Makes a new random key under `name`, stores its hash and returns the key itself.
  [[nodiscard]] Result<std::string> add(const std::string& name);
  // Forgets every key of that name; false when there was none.
  [[nodiscard]] virtual Result<bool> remove(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<KeyEntry>> list() = 0;

  // The name of the key, when `key` is one of them. Changes made while the service runs, by this
  // instance or any other, are seen.
  [[nodiscard]] virtual std::optional<std::string> verify(std::string_view key) = 0;

 protected:
  [[nodiscard]] virtual Result<void> insert(const KeyEntry& entry) = 0;
};

// The keys in one JSON file, replaced by a rename on every change.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : m_file(std::move(file)) {}

  [[nodiscard]] Result<bool> remove(const std::string& name) override;
  [[nodiscard]] Result<std::vector<KeyEntry>> list() override;
  [[nodiscard]] std::optional<std::string> verify(std::string_view key) override;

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
