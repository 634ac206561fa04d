/*
 * Makes API keys, keeps their SHA-256 digests and checks the keys that requests present.
 * KeyStore::add draws random bytes, returns them as hex text and passes the digest, scopes and
 * channels to insert(), which the file store does as load, look for the name, append and save.
 * FileKeyStore::verify hashes the presented key and looks it up in a KeySet, a sorted copy of the
 * entries that is rebuilt when the file's stamp changes. load() and save() take no lock: the
 * methods that call them hold m_mutex, which also guards the cached set.
 */
#include "service/key_store.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/sha256.h"

namespace orvo::service {
namespace fs = std::filesystem;

KeyDigest keyDigest(std::string_view key) {
  KeyDigest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return d;
}

KeySet::KeySet(const std::vector<KeyEntry>& entries) {
  for (const auto& e : entries) {
    KeyDigest d{};
    std::size_t len = 0;
    // A hash of fewer than 64 hex digits decodes without an error, so the length is checked too: a
    // digest filled in part must not enter the set.
    if (sodium_hex2bin(d.data(), d.size(), e.hash.data(), e.hash.size(), nullptr, &len, nullptr) != 0 ||
        len != d.size()) {
      continue;  // a damaged entry matches nothing
    }
    m_keys.emplace_back(d, KeyGrant{e.name, e.scopes, e.channels});
  }
  // find() does a binary search by digest and depends on this order.
  std::sort(m_keys.begin(), m_keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<Scope> scopeNamed(std::string_view name) {
  if (name == "updates") return Scope::Updates;
  if (name == "console") return Scope::Console;
  if (name == "publish") return Scope::Publish;
  return std::nullopt;
}

// Scopes come in a fixed order, channels after them: Updates and Publish (1 + 4 = 5) with the
// channel beta give "updates,publish,channel:beta".
std::string scopeText(unsigned scopes, const std::vector<std::string>& channels) {
  std::string out;
  for (auto [name, s] : {std::pair{"updates", Scope::Updates}, std::pair{"console", Scope::Console},
                         std::pair{"publish", Scope::Publish}}) {
    if (!(scopes & static_cast<unsigned>(s))) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  for (const auto& c : channels) {
    if (!out.empty()) out += ",";
    out += "channel:" + c;
  }
  return out;
}

std::vector<std::string> channelsFromText(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    // "channel:" is 8 characters long; with no name after it the word is dropped.
    if (word.starts_with("channel:") && word.size() > 8) out.emplace_back(word.substr(8));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Reads the same text as channelsFromText: scopeNamed knows no "channel:" word, so those add no
// bit here.
unsigned scopesFromText(std::string_view text) {
  unsigned scopes = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (auto s = scopeNamed(text.substr(0, comma))) scopes |= static_cast<unsigned>(*s);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return scopes;
}

std::optional<KeyGrant> KeySet::find(const KeyDigest& digest) const {
  auto it = std::lower_bound(m_keys.begin(), m_keys.end(), digest,
                             [](const auto& entry, const KeyDigest& d) { return entry.first < d; });
  // The search only narrows; the match itself is compared in constant time.
  if (it == m_keys.end() || sodium_memcmp(it->first.data(), digest.data(), digest.size()) != 0) return std::nullopt;
  // A copy, so the grant outlives a rebuild of the set.
  return it->second;
}

Error KeyStore::nameInUse(const std::string& name) {
  return Error("a key named " + name + " exists already: remove it first, or choose another name",
               ErrorKind::AlreadyExists);
}

Result<std::string> KeyStore::add(const std::string& name, unsigned scopes, const std::vector<std::string>& channels) {
  // Names are kept in JSON or in PostgreSQL text, both UTF-8 only.
  if (!isUtf8(name)) return fail("a key's name must be UTF-8 text", ErrorKind::Invalid);
  // sodium_init returns 1 when it ran before; a negative result alone means failure.
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 bytes make 64 hex digits; the 65th place takes the terminating NUL that sodium_bin2hex
  // writes, and pop_back drops it again.
  std::string key(sizeof bytes * 2 + 1, '\0');
  sodium_bin2hex(key.data(), key.size(), bytes, sizeof bytes);
  key.pop_back();
  char created[32];
  std::time_t now = std::time(nullptr);
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  // The hash is taken over the hex text, not the raw bytes, because verify() hashes the key as the
  // client sends it.
  if (auto r = insert({name, sha256Hex(key), created, scopes, channels}); !r) return fail(r.error());
  return key;
}

Result<std::vector<KeyEntry>> FileKeyStore::load() {
  auto text = platform::readFile(m_file);
  if (!text) {
    // No file yet means no keys, so the first add works in a new data folder; another read error
    // is passed on, or insert() would save over keys it could not read.
    if (is(text.error(), ErrorKind::NotFound)) return std::vector<KeyEntry>{};
    return fail(text.error());
  }
  auto read = readJson(*text, {.depth = 8, .values = 1 << 24, .bytes = 1 << 30});
  const nlohmann::json j = read ? std::move(*read) : nlohmann::json();
  if (!read || !j.is_object() || !j.contains("keys") || !j["keys"].is_array()) {
    return fail("damaged key file " + m_file.string(), ErrorKind::Invalid);
  }
  std::vector<KeyEntry> out;
  for (const auto& k : j["keys"]) {
    // Keys written before scopes carry none: they keep every scope.
    const bool scoped = k.contains("scopes") && k["scopes"].is_string();
    const std::string scope_text = scoped ? k["scopes"].get<std::string>() : std::string();
    out.push_back({k.value("name", ""), k.value("hash", ""), k.value("created", ""),
                   scoped ? scopesFromText(scope_text) : kEveryScope, channelsFromText(scope_text)});
  }
  return out;
}

Result<void> FileKeyStore::save(const std::vector<KeyEntry>& entries) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& e : entries) {
    keys.push_back({{"name", e.name}, {"hash", e.hash}, {"created", e.created}, {"scopes", scopeText(e.scopes, e.channels)}});
  }
  std::error_code ec;
  // The error code is not looked at: a folder that could not be made shows as a failure of the
  // write below.
  fs::create_directories(m_file.parent_path(), ec);
  return platform::writeFileAtomic(m_file, nlohmann::json{{"keys", keys}}.dump(2) + "\n", 0600);
}

Result<void> FileKeyStore::insert(const KeyEntry& entry) {
  // Held from load to save, so two adds in this process cannot both find the name free or drop
  // each other's entry.
  std::lock_guard lock(m_mutex);
  auto entries = load();
  if (!entries) return fail(entries.error());
  if (std::any_of(entries->begin(), entries->end(),
                  [&](const KeyEntry& e) { return e.name == entry.name; })) {
    return fail(nameInUse(entry.name));
  }
  entries->push_back(entry);
  return save(*entries);
}

Result<bool> FileKeyStore::remove(const std::string& name) {
  std::lock_guard lock(m_mutex);
  auto entries = load();
  if (!entries) return fail(entries.error());
  auto before = entries->size();
  std::erase_if(*entries, [&](const KeyEntry& e) { return e.name == name; });
  // Nothing matched: the file is left as it is.
  if (entries->size() == before) return false;
  if (auto r = save(*entries); !r) return fail(r.error());
  return true;
}

Result<std::vector<KeyEntry>> FileKeyStore::list() {
  std::lock_guard lock(m_mutex);
  return load();
}

Result<std::optional<KeyGrant>> FileKeyStore::verify(std::string_view key) {
  if (key.empty()) return std::optional<KeyGrant>();
  // Hashed before the lock is taken, so requests do not wait for each other's hashing.
  const KeyDigest presented = keyDigest(key);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m_mutex);
  // The file is replaced by a rename on every change, by this process or the admin tool; it is
  // looked at once a millisecond at most, so a change is in force within one.
  if (!m_cache || now - m_checked >= kRecheck) {
    // The stamp is taken before the file is read. If the file is replaced in between, the older
    // stamp is kept with the newer keys, and the next look differs and loads again.
    const FileStamp stamp = fileStamp(m_file);
    if (!m_cache || !(stamp == m_cache_stamp)) {
      auto entries = load();
      m_cache.emplace(entries ? *entries : std::vector<KeyEntry>{});
      m_cache_stamp = stamp;
    }
    m_checked = now;
  }
  return m_cache->find(presented);
}

}  // namespace orvo::service
