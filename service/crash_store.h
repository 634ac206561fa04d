#pragma once

// Crash reports received from launchers: in SQLite at <data>/crashreports.db, or in PostgreSQL when
// instances share their state.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/crash_report.h"

struct sqlite3;

namespace orvo::service {

struct StoredCrashReport {
  std::int64_t id = 0;
  std::string received_at;  // UTC, RFC 3339
  std::string key_name;     // which API key sent it
  std::string arch, os, target;  // from the request's query
  models::CrashReport report;
};

// The end of one report's game output, for grouping reports by how they ended.
struct CrashTail {
  std::int64_t id = 0;
  std::string version;
  std::string tail;  // the last kCrashTailBytes of the output
};
inline constexpr std::size_t kCrashTailBytes = 8192;

class CrashStore {
 public:
  virtual ~CrashStore() = default;
  // Stores the report and returns its number.
  [[nodiscard]] virtual Result<std::int64_t> add(const StoredCrashReport& report) = 0;
  // The newest `limit` reports, newest first.
  [[nodiscard]] virtual Result<std::vector<StoredCrashReport>> list(int limit) = 0;
  [[nodiscard]] virtual Result<StoredCrashReport> get(std::int64_t id) = 0;
  // Removes one report; ErrorKind::NotFound when there is none of that id.
  [[nodiscard]] virtual Result<void> remove(std::int64_t id) = 0;
  // Removes the reports received before `utc` (RFC 3339, as received_at); how many went.
  [[nodiscard]] virtual Result<std::size_t> removeReceivedBefore(const std::string& utc) = 0;
  // How many removeReceivedBefore(utc) would remove.
  [[nodiscard]] virtual Result<std::size_t> countReceivedBefore(const std::string& utc) = 0;
  // The ends of the reports of `target`, oldest first.
  [[nodiscard]] virtual Result<std::vector<CrashTail>> tails(const std::string& target) = 0;
};

class SqliteCrashStore final : public CrashStore {
 public:
  static Result<std::unique_ptr<CrashStore>> open(const std::filesystem::path& file);
  ~SqliteCrashStore() override;

  [[nodiscard]] Result<std::int64_t> add(const StoredCrashReport& report) override;
  [[nodiscard]] Result<std::vector<StoredCrashReport>> list(int limit) override;
  [[nodiscard]] Result<StoredCrashReport> get(std::int64_t id) override;
  [[nodiscard]] Result<void> remove(std::int64_t id) override;
  [[nodiscard]] Result<std::size_t> removeReceivedBefore(const std::string& utc) override;
  [[nodiscard]] Result<std::size_t> countReceivedBefore(const std::string& utc) override;
  [[nodiscard]] Result<std::vector<CrashTail>> tails(const std::string& target) override;

 private:
  explicit SqliteCrashStore(sqlite3* db) : m_db(db) {}
  Result<std::vector<StoredCrashReport>> query(const std::string& where, std::int64_t arg);
  // Runs a DELETE with one text parameter; the rows it removed.
  Result<std::size_t> removeWhere(const char* sql, const std::string& arg);

  sqlite3* m_db;
  std::mutex m_mutex;
};

}  // namespace orvo::service
