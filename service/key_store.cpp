#include "service/key_store.h"

#include <ctime>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/sha256.h"
#include "client/platform/files.h"
#include "service/file_stamp.h"

namespace orvo::service {
namespace fs = std::filesystem;

Result<std::vector<KeyEntry>> KeyStore::load() {
  auto text = platform::readFile(m_file);
  if (!text) {
    if (is(text.error(), ErrorKind::NotFound)) return std::vector<KeyEntry>{};
    return fail(text.error());
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array()) {
    return fail("damaged key file " + m_file.string(), ErrorKind::Invalid);
  }
  std::vector<KeyEntry> out;
  for (const auto& k : j["keys"]) {
    out.push_back({k.value("name", ""), k.value("hash", ""), k.value("created", "")});
  }
  return out;
}

Result<void> KeyStore::save(const std::vector<KeyEntry>& entries) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& e : entries) {
    keys.push_back({{"name", e.name}, {"hash", e.hash}, {"created", e.created}});
  }
  std::error_code ec;
  fs::create_directories(m_file.parent_path(), ec);
  return platform::writeFileAtomic(m_file, nlohmann::json{{"keys", keys}}.dump(2) + "\n", 0600);
}

Result<std::string> KeyStore::add(const std::string& name) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  std::lock_guard lock(m_mutex);
  auto entries = load();
  if (!entries) return fail(entries.error());
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string key(sizeof bytes * 2 + 1, '\0');
  sodium_bin2hex(key.data(), key.size(), bytes, sizeof bytes);
  key.pop_back();
  char created[32];
  std::time_t now = std::time(nullptr);
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  entries->push_back({name, sha256Hex(key), created});
  if (auto r = save(*entries); !r) return fail(r.error());
  m_cached = false;
  return key;
}

Result<bool> KeyStore::remove(const std::string& name) {
  std::lock_guard lock(m_mutex);
  auto entries = load();
  if (!entries) return fail(entries.error());
  auto before = entries->size();
  std::erase_if(*entries, [&](const KeyEntry& e) { return e.name == name; });
  if (entries->size() == before) return false;
  if (auto r = save(*entries); !r) return fail(r.error());
  m_cached = false;
  return true;
}

Result<std::vector<KeyEntry>> KeyStore::list() {
  std::lock_guard lock(m_mutex);
  return load();
}

std::optional<std::string> KeyStore::verify(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  // The file is replaced by a rename on every change.
  const std::string stamp = fileStamp(m_file);
  if (!m_cached || stamp != m_cache_stamp) {
    auto entries = load();
    m_cache = entries ? std::move(*entries) : std::vector<KeyEntry>{};
    m_cache_stamp = stamp;
    m_cached = true;
  }
  const std::string presented = sha256Hex(key);
  std::optional<std::string> match;
  for (const auto& e : m_cache) {
    if (e.hash.size() == presented.size() &&
        sodium_memcmp(e.hash.data(), presented.data(), presented.size()) == 0) {
      match = e.name;
    }
  }
  return match;
}

}  // namespace orvo::service
