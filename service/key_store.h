#pragma once

// API keys, kept as SHA-256 hashes in <data>/keys.json. A key is shown once, when it is made.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvo::service {

struct KeyEntry {
  std::string name;
  std::string hash;  // hex SHA-256 of the key
  std::string created;
};

class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path file) : m_file(std::move(file)) {}

  // Makes a new random key under `name`, stores its hash and returns the key itself.
  [[nodiscard]] Result<std::string> add(const std::string& name);
  // Forgets every key of that name; false when there was none.
  [[nodiscard]] Result<bool> remove(const std::string& name);
  [[nodiscard]] Result<std::vector<KeyEntry>> list();

  // The name of the key, when `key` is one of them. Compares in constant time per entry and
  // picks up changes to the file while the service runs.
  [[nodiscard]] std::optional<std::string> verify(std::string_view key);

 private:
  Result<std::vector<KeyEntry>> load();
  Result<void> save(const std::vector<KeyEntry>& entries);

  std::filesystem::path m_file;
  std::mutex m_mutex;
  std::vector<KeyEntry> m_cache;
  std::string m_cache_stamp;  // inode, size and change time of the file last read
  bool m_cached = false;
};

}  // namespace orvo::service
