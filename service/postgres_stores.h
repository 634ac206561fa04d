#pragma once

// The stores over PostgreSQL, for instances that share one database. Requests are answered from
// what each instance keeps in memory; a change notice from the database empties it, and while
// notices cannot be heard every request asks the database instead.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/crash_store.h"
#include "service/key_store.h"
#include "service/postgres.h"
#include "service/release_store.h"

namespace orvo::service {

class PgKeyStore final : public KeyStore {
 public:
  explicit PgKeyStore(std::shared_ptr<pg::Database> db) : m_db(std::move(db)) {}

  [[nodiscard]] Result<bool> remove(const std::string& name) override;
  [[nodiscard]] Result<std::vector<KeyEntry>> list() override;
  [[nodiscard]] Result<std::optional<KeyGrant>> verify(std::string_view key) override;
  // Forgets what is kept; the next check asks the database.
  void changed();

 private:
  [[nodiscard]] Result<void> insert(const KeyEntry& entry) override;

  std::shared_ptr<pg::Database> m_db;
  std::mutex m_mutex;
  std::shared_ptr<const KeySet> m_cache;
  std::uint64_t m_generation = 0;  // counts the notices, so a load that raced one is not kept
};

class PgReleaseStore final : public ReleaseStore {
 public:
  // `data` holds the blobs (a folder every instance sees) and the signing key.
  PgReleaseStore(std::filesystem::path data, std::shared_ptr<pg::Database> db)
      : ReleaseStore(std::move(data)), m_db(std::move(db)) {}

  [[nodiscard]] Result<std::shared_ptr<const Release>> latest(const std::string& target) override;
  [[nodiscard]] Result<std::string> chunkIndex(const std::string& digest) override;
  [[nodiscard]] Result<std::vector<std::string>> targetNames() override;
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> publishedVersions(
      const std::string& target) override;
  [[nodiscard]] Result<std::shared_ptr<const Release>> release(const std::string& target,
                                                              const std::string& version) override;
  [[nodiscard]] Result<std::unique_ptr<CleanUpLock>> lockAgainstCleanUp(Holding holding) override;
  void changed();

 private:
  [[nodiscard]] Result<bool> published(const std::string& target, const std::string& version) override;
  [[nodiscard]] Result<void> commit(const NewRelease& release) override;
  [[nodiscard]] Result<void> removeRelease(const std::string& target, const std::string& version) override;
  [[nodiscard]] Result<void> keepChunkIndexes(const std::set<std::string>& named) override;
  [[nodiscard]] Result<std::optional<std::string>> storedChannels(const std::string& target) override;
  [[nodiscard]] Result<void> storeChannels(const std::string& target, const std::string& text,
                                           const std::string& latest) override;
  Result<std::shared_ptr<const Release>> load(const std::string& target);

  std::shared_ptr<pg::Database> m_db;
  std::mutex m_mutex;
  // Per target, its latest release, or nothing for a target without one.
  std::map<std::string, std::shared_ptr<const Release>, std::less<>> m_latest;
  // Per target, its channels as stored (nothing: none stored); and releases by "target/version".
  std::map<std::string, std::optional<std::string>, std::less<>> m_channels_text;
  std::map<std::string, std::shared_ptr<const Release>, std::less<>> m_releases;
  std::uint64_t m_generation = 0;
};

class PgCrashStore final : public CrashStore {
 public:
  explicit PgCrashStore(std::shared_ptr<pg::Database> db) : m_db(std::move(db)) {}

  [[nodiscard]] Result<std::int64_t> add(const StoredCrashReport& report) override;
  [[nodiscard]] Result<std::vector<StoredCrashReport>> list(int limit) override;
  [[nodiscard]] Result<StoredCrashReport> get(std::int64_t id) override;
  [[nodiscard]] Result<void> remove(std::int64_t id) override;
  [[nodiscard]] Result<std::size_t> removeReceivedBefore(const std::string& utc) override;
  [[nodiscard]] Result<std::size_t> countReceivedBefore(const std::string& utc) override;
  [[nodiscard]] Result<std::vector<CrashTail>> tails(const std::string& target) override;

 private:
  std::shared_ptr<pg::Database> m_db;
};

}  // namespace orvo::service
