/*
 * Keeps crash reports in one SQLite table, over a single connection that open() creates and the
 * store object closes. Reading whole reports goes through query() and deleting goes through
 * removeWhere(); the other operations prepare their own statements. Each operation holds m_mutex
 * while it uses the connection, because the error text, the last row id and the change count
 * belong to the connection and another thread's statement could replace them. The mutex is not
 * recursive, so a method that calls one of the two helpers must not lock it first.
 */
#include "service/crash_store.h"

#include <ctime>

#include <sqlite3.h>

namespace orvo::service {
namespace {

Error dbError(sqlite3* db, const std::string& what) {
  return Error(what + ": " + sqlite3_errmsg(db), ErrorKind::Io);
}

std::string column(sqlite3_stmt* s, int i) {
  // A NULL column gives a null pointer and becomes an empty string. The length comes from SQLite
  // rather than from a terminator, so text with zero bytes in it is not cut short.
  const unsigned char* v = sqlite3_column_text(s, i);
  return v ? std::string(reinterpret_cast<const char*>(v), static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : "";
}

}  // namespace

Result<std::unique_ptr<CrashStore>> SqliteCrashStore::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that has to be closed, and its message must be copied
    // before the close.
    Error e = dbError(db, "open " + file.string());
    sqlite3_close(db);
    return fail(e);
  }
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // AUTOINCREMENT keeps the number of a deleted report from being given out again. An existing
  // table is left as it is, so a column added here would not appear in older databases.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS crash_reports ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL, key_name TEXT NOT NULL,"
      " query_arch TEXT NOT NULL, query_os TEXT NOT NULL, query_target TEXT NOT NULL,"
      " platform TEXT NOT NULL, os TEXT NOT NULL, target TEXT NOT NULL, version TEXT NOT NULL,"
      " date TEXT NOT NULL, log TEXT NOT NULL);";
  char* message = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied into the error first and then released with
    // sqlite3_free.
    Error e("create crash report table: " + std::string(message ? message : "?"), ErrorKind::Io);
    sqlite3_free(message);
    sqlite3_close(db);
    return fail(e);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<CrashStore>(new SqliteCrashStore(db));
}

SqliteCrashStore::~SqliteCrashStore() { sqlite3_close(m_db); }

Result<std::int64_t> SqliteCrashStore::add(const StoredCrashReport& r) {
  std::lock_guard lock(m_mutex);
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "INSERT INTO crash_reports (received_at, key_name, query_arch, query_os, query_target,"
      " platform, os, target, version, date, log) VALUES (?,?,?,?,?,?,?,?,?,?,?)";
  if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK) return fail(dbError(m_db, "prepare"));
  int i = 1;
  // The order must match the column list above: the request's own arch, os and target fill the
  // query_ columns, and the report's fields fill the rest.
  for (const std::string* v : {&r.received_at, &r.key_name, &r.arch, &r.os, &r.target,
                               &r.report.platform, &r.report.os, &r.report.target,
                               &r.report.version, &r.report.date, &r.report.log}) {
    sqlite3_bind_text(s, i++, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  }
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail(dbError(m_db, "store crash report"));
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(m_db));
}

Result<std::vector<StoredCrashReport>> SqliteCrashStore::query(const std::string& where, std::int64_t arg) {
  std::lock_guard lock(m_mutex);
  sqlite3_stmt* s = nullptr;
  // `where` becomes part of the SQL text, so it must be a fixed clause with one placeholder; the
  // variable part goes through `arg`.
  const std::string sql =
      "SELECT id, received_at, key_name, query_arch, query_os, query_target, platform, os, target,"
      " version, date, log FROM crash_reports " + where;
  if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(dbError(m_db, "prepare"));
  sqlite3_bind_int64(s, 1, arg);
  std::vector<StoredCrashReport> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    StoredCrashReport r;
    r.id = sqlite3_column_int64(s, 0);
    r.received_at = column(s, 1);
    r.key_name = column(s, 2);
    r.arch = column(s, 3);
    r.os = column(s, 4);
    r.target = column(s, 5);
    // Filled by position, so columns 6 to 11 of the SELECT and the fields of the report must keep
    // the same order.
    r.report = {column(s, 6), column(s, 7), column(s, 8), column(s, 9), column(s, 10), column(s, 11)};
    out.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  return out;
}

Result<std::vector<StoredCrashReport>> SqliteCrashStore::list(int limit) {
  // Numbers grow with each insert, so descending id means newest first. SQLite takes a negative
  // limit as no limit.
  return query("ORDER BY id DESC LIMIT ?", limit);
}

Result<StoredCrashReport> SqliteCrashStore::get(std::int64_t id) {
  auto rows = query("WHERE id = ?", id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("no crash report " + std::to_string(id), ErrorKind::NotFound);
  return rows->front();
}

Result<std::size_t> SqliteCrashStore::removeWhere(const char* sql, const std::string& arg) {
  std::lock_guard lock(m_mutex);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK)
    return fail(dbError(m_db, "prepare"));
  sqlite3_bind_text(s, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail(dbError(m_db, "remove crash reports"));
  return static_cast<std::size_t>(sqlite3_changes(m_db));
}

Result<void> SqliteCrashStore::remove(std::int64_t id) {
  // removeWhere binds its argument as text, and the cast turns it back into a number to compare
  // with the id.
  auto removed =
      removeWhere("DELETE FROM crash_reports WHERE id = CAST(? AS INTEGER)", std::to_string(id));
  if (!removed) return fail(removed.error());
  if (*removed == 0) return fail("no crash report " + std::to_string(id), ErrorKind::NotFound);
  return {};
}

Result<std::size_t> SqliteCrashStore::removeReceivedBefore(const std::string& utc) {
  // The times are compared as text, which follows time order only while all are written in the
  // same UTC format. A report received exactly at `utc` stays.
  return removeWhere("DELETE FROM crash_reports WHERE received_at < ?", utc);
}

Result<std::size_t> SqliteCrashStore::countReceivedBefore(const std::string& utc) {
  std::lock_guard lock(m_mutex);
  sqlite3_stmt* s = nullptr;
  // The condition must stay the same as in removeReceivedBefore, or the count would no longer
  // foretell what is removed.
  if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM crash_reports WHERE received_at < ?", -1, &s,
                         nullptr) != SQLITE_OK)
    return fail(dbError(m_db, "prepare"));
  sqlite3_bind_text(s, 1, utc.data(), static_cast<int>(utc.size()), SQLITE_TRANSIENT);
  const bool row = sqlite3_step(s) == SQLITE_ROW;
  // The value has to be read before the statement is finalized. COUNT returns a row even for an
  // empty table, so having none means an error.
  const auto n = row ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (!row) return fail(dbError(m_db, "count crash reports"));
  return static_cast<std::size_t>(n);
}

Result<std::vector<CrashTail>> SqliteCrashStore::tails(const std::string& target) {
  std::lock_guard lock(m_mutex);
  sqlite3_stmt* s = nullptr;
  // A negative start makes substr count back from the end, and a shorter log comes back whole. The
  // filter uses the target named in the report, not the one from the request's query.
  const std::string sql = "SELECT id, version, substr(log, -" + std::to_string(kCrashTailBytes) +
                          ") FROM crash_reports WHERE target = ? ORDER BY id";
  if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    return fail(dbError(m_db, "prepare"));
  sqlite3_bind_text(s, 1, target.data(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
  std::vector<CrashTail> out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(s, 0), column(s, 1), column(s, 2)});
  sqlite3_finalize(s);
  return out;
}

}  // namespace orvo::service
