/*
 * Keeps counts of reported events per target, channel, version and hour, and a running tally per
 * hashed sender, in SQLite or PostgreSQL. The queries are written once against the small Sql
 * interface; its two implementations settle how a statement runs and how a transaction holds
 * together. Opening a store ends in over(), which fixes the shared salt before the object exists.
 * add() then writes both tables in one transaction, the reading methods sum them up for judging,
 * and removeBefore() takes out old rows.
 */
#include "service/health/health_store.h"

#include <sodium.h>
#include <sqlite3.h>

#include <limits>
#include <mutex>
#include <tuple>

#include "base/sha256.h"
#include "service/postgres.h"

namespace orvo::service {
namespace {

// Counts may lose the last reports to a power cut, never their consistency: a report's commit
// waits for no disk flush, which each report would otherwise cost.
constexpr const char* kSqliteSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS health_counts ("
    " target TEXT NOT NULL, channel TEXT NOT NULL, version TEXT NOT NULL, hour INTEGER NOT NULL,"
    " kind TEXT NOT NULL, outcome TEXT NOT NULL, detail TEXT NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY (target, channel, version, hour, kind, outcome, detail));"
    "CREATE TABLE IF NOT EXISTS health_sources ("
    " target TEXT NOT NULL, channel TEXT NOT NULL, version TEXT NOT NULL, source TEXT NOT NULL,"
    " kind TEXT NOT NULL, events INTEGER NOT NULL, bad INTEGER NOT NULL, last_hour INTEGER NOT "
    "NULL,"
    " PRIMARY KEY (target, channel, version, source, kind));"
    "CREATE INDEX IF NOT EXISTS health_sources_worst ON health_sources (target, channel, version, "
    "kind, bad DESC, events);"
    "CREATE TABLE IF NOT EXISTS health_salt (id INTEGER PRIMARY KEY, salt TEXT NOT NULL);";

// Runs the statements on one SQLite connection, which it owns and closes. The mutex covers a whole
// transaction, so a statement from another thread cannot slip into one that is open on the same
// connection.
class SqliteSql final : public HealthStore::Sql {
 public:
  explicit SqliteSql(sqlite3* db) : m_db(db) {}
  ~SqliteSql() override { sqlite3_close(m_db); }

  Result<Rows> run(std::string_view sql, const std::vector<std::string>& params) override {
    std::lock_guard lock(m_mutex);
    return runLocked(sql, params);
  }

  Result<void> transaction(const std::function<Result<void>(Sql&)>& body) override {
    std::lock_guard lock(m_mutex);
    // IMMEDIATE takes the file's write lock at the start, so a competing writer is waited for here
    // and not halfway through the body. Transactions do not nest: a second BEGIN on the connection
    // fails, although the recursive mutex would let it through.
    if (auto r = runLocked("BEGIN IMMEDIATE", {}); !r) return fail(r.error());
    auto done = body(*this);
    // When the commit fails, the transaction is rolled back so that the connection is free for the
    // next BEGIN. When the body failed, its own error is returned, whatever the rollback gives.
    if (auto r = runLocked(done ? "COMMIT" : "ROLLBACK", {}); !r && done) {
      (void)runLocked("ROLLBACK", {});
      return fail(r.error());
    }
    return done;
  }

 private:
  Result<Rows> runLocked(std::string_view sql, const std::vector<std::string>& params) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      return fail(Error(std::string("health counts: ") + sqlite3_errmsg(m_db), ErrorKind::Io));
    }
    // SQLite treats $1 as a name and numbers names in the order they first appear, so a statement
    // must introduce $1, $2 and so on in that order, or its values land in the wrong places here
    // though not on PostgreSQL. Values are bound as text; the INTEGER columns convert them when
    // storing and comparing.
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Rows rows;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // The text is fetched before its byte count, since fetching may convert the value. A NULL
        // becomes an empty string, which firstHour() relies on.
        const auto* text = sqlite3_column_text(s, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
      }
    }
    sqlite3_finalize(s);
    // Rows read before a failure are dropped, so a caller gets either the full result or an error.
    if (step != SQLITE_DONE)
      return fail(Error(std::string("health counts: ") + sqlite3_errmsg(m_db), ErrorKind::Io));
    return rows;
  }

  sqlite3* m_db;
  // Recursive: a transaction's body runs its statements while holding it.
  std::recursive_mutex m_mutex;
};

// Runs the statements through the shared database object, or on one fixed connection while inside
// a transaction. Each transaction gets an object of its own carrying that connection, so other
// threads using the outer object stay out of it. A body must therefore use the Sql it is handed;
// the outer one would run outside the transaction.
class PostgresSql final : public HealthStore::Sql {
 public:
  explicit PostgresSql(std::shared_ptr<pg::Database> db) : m_db(std::move(db)) {}

  Result<Rows> run(std::string_view sql, const std::vector<std::string>& params) override {
    std::vector<pg::Param> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back({p});
    auto rows = m_connection ? m_connection->exec(sql, values) : m_db->exec(sql, values);
    if (!rows) return fail(rows.error());
    return std::move(rows->rows);
  }

  Result<void> transaction(const std::function<Result<void>(Sql&)>& body) override {
    return m_db->transaction([&](pg::Connection& c) {
      PostgresSql inside(m_db);
      inside.m_connection = &c;
      return body(inside);
    });
  }

 private:
  std::shared_ptr<pg::Database> m_db;
  pg::Connection* m_connection = nullptr;  // inside a transaction
};

// Empty text, as a NULL sum gives in SQLite, counts as 0; text that does not start with a number
// makes stoll throw.
std::int64_t number(const std::string& text) {
  return text.empty() ? 0 : std::stoll(text);
}

// A failed update is told apart by where and how it failed, in the "step/class" form that
// figuresOf uses as its key; other events carry their signal, which may be empty.
std::string detailOf(const models::HealthEvent& e) {
  if (e.kind == models::HealthKind::Update && e.outcome == "failed")
    return e.step + "/" + e.error_class;
  return e.signal;
}

}  // namespace

// These are the outcomes judge weighs against a release. They must stay in step with what
// figuresOf adds to crashes, updates_failed and rollbacks, or setting aside the worst source would
// subtract something else than was counted.
bool isBadOutcome(const models::HealthEvent& e) {
  return e.outcome == "crash" || e.outcome == "failed" || e.outcome == "rolled-back";
}

Result<std::unique_ptr<HealthStore>> HealthStore::openSqlite(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle: it holds the message, so it is read first, and
    // it has to be closed all the same.
    Error e(std::string("open ") + file.string() + ": " + sqlite3_errmsg(db), ErrorKind::Io);
    sqlite3_close(db);
    return fail(e);
  }
  // Other processes may write to the same file; a statement waits up to five seconds for their
  // lock before it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSqliteSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e("create the health tables: " + std::string(message ? message : "?"), ErrorKind::Io);
    sqlite3_free(message);
    sqlite3_close(db);
    return fail(e);
  }
  return over(std::make_unique<SqliteSql>(db));
}

// No tables are created on this path; they have to exist already, or the salt's insert in over()
// fails.
Result<std::unique_ptr<HealthStore>> HealthStore::overPostgres(std::shared_ptr<pg::Database> db) {
  return over(std::make_unique<PostgresSql>(std::move(db)));
}

Result<std::unique_ptr<HealthStore>> HealthStore::over(std::unique_ptr<Sql> sql) {
  // The first instance to open the store makes its salt; every other one reads that one.
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  if (auto r = sql->run(
          "INSERT INTO health_salt (id, salt) VALUES (1, $1) ON CONFLICT (id) DO NOTHING", {hex});
      !r) {
    return fail(r.error());
  }
  // The salt is read back even by the instance that just made one, because its insert does nothing
  // when another was first.
  auto rows = sql->run("SELECT salt FROM health_salt WHERE id = 1", {});
  if (!rows) return fail(rows.error());
  if (rows->empty() || rows->front().empty())
    return fail("the health counts have no salt", ErrorKind::Io);
  std::string salt = rows->front().front();
  return std::unique_ptr<HealthStore>(new HealthStore(std::move(sql), std::move(salt)));
}

// Stores keep this hash in place of the address. The salt must stay the same across instances and
// restarts, or one sender would count as several sources and weaken the minimum number of sources.
// The 32 hex digits kept are 128 bits of the digest.
std::string HealthStore::sourceOf(std::string_view address) const {
  Sha256 h;
  h.update(m_salt);
  h.update("\n");
  h.update(address);
  return h.hexDigest().substr(0, 32);
}

// Sums the batch in memory first, so that equal events cost one statement. Two crashes with the
// same signal and one clean session of a release become two count rows, n = 2 and n = 1, and one
// source tally of 3 events, 2 bad.
Result<void> HealthStore::add(const std::vector<models::HealthEvent>& events,
                              std::string_view address, std::int64_t hour) {
  using Key =
      std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  std::map<Key, std::int64_t> counts;  // target, channel, version, kind, outcome, detail
  struct Tally {
    std::int64_t events = 0, bad = 0;
  };
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Tally> by_kind;
  for (const auto& e : events) {
    const std::string kind(models::kindName(e.kind));
    ++counts[{e.target, e.channel, e.version, kind, e.outcome, detailOf(e)}];
    auto& t = by_kind[{e.target, e.channel, e.version, kind}];
    ++t.events;
    if (isBadOutcome(e)) ++t.bad;
  }
  const std::string hour_text = std::to_string(hour);
  const std::string source = sourceOf(address);
  // Both tables change together or not at all; a failure between them would otherwise leave events
  // counted without their source. Walking the sorted maps also makes concurrent reports reach the
  // rows they share in the same order.
  return m_sql->transaction([&](Sql& sql) -> Result<void> {
    for (const auto& [key, n] : counts) {
      const auto& [target, channel, version, kind, outcome, detail] = key;
      auto r = sql.run(
          "INSERT INTO health_counts (target, channel, version, hour, kind, outcome, detail, n)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (target, channel, version, hour, "
          "kind, outcome, detail)"
          " DO UPDATE SET n = health_counts.n + excluded.n",
          {target, channel, version, hour_text, kind, outcome, detail, std::to_string(n)});
      if (!r) return fail(r.error());
    }
    for (const auto& [key, t] : by_kind) {
      const auto& [target, channel, version, kind] = key;
      // A source has one row per release and kind, whatever the hour: tallies grow over time, and
      // last_hour moves to the hour of this call, which keeps an active source from being removed.
      auto r = sql.run(
          "INSERT INTO health_sources (target, channel, version, source, kind, events, bad, "
          "last_hour)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (target, channel, version, source, "
          "kind)"
          " DO UPDATE SET events = health_sources.events + excluded.events,"
          " bad = health_sources.bad + excluded.bad, last_hour = excluded.last_hour",
          {target, channel, version, source, kind, std::to_string(t.events), std::to_string(t.bad),
           hour_text});
      if (!r) return fail(r.error());
    }
    return {};
  });
}

Result<std::vector<HealthCount>> HealthStore::counts(const ReleaseOnChannel& release,
                                                     std::int64_t from_hour) {
  auto rows = m_sql->run(
      "SELECT kind, outcome, detail, SUM(n) FROM health_counts WHERE target = $1 AND channel = $2 "
      "AND version = $3"
      " AND hour >= $4 GROUP BY kind, outcome, detail ORDER BY kind, outcome, detail",
      {release.target, release.channel, release.version, std::to_string(from_hour)});
  if (!rows) return fail(rows.error());
  std::vector<HealthCount> out;
  for (const auto& row : *rows) out.push_back({row.at(0), row.at(1), row.at(2), number(row.at(3))});
  return out;
}

// Covers the versions seen on the channel together and leaves out the detail. Hours without events
// have no row, so a reader who needs an unbroken series fills them in.
Result<std::vector<HourlyCount>> HealthStore::hourly(std::string_view target,
                                                     std::string_view channel,
                                                     std::int64_t from_hour) {
  auto rows = m_sql->run(
      "SELECT version, hour, kind, outcome, SUM(n) FROM health_counts WHERE target = $1 AND "
      "channel = $2"
      " AND hour >= $3 GROUP BY version, hour, kind, outcome ORDER BY hour, version, kind, outcome",
      {std::string(target), std::string(channel), std::to_string(from_hour)});
  if (!rows) return fail(rows.error());
  std::vector<HourlyCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back({row.at(0), number(row.at(1)), row.at(2), row.at(3), number(row.at(4))});
  }
  return out;
}

Result<std::optional<std::int64_t>> HealthStore::firstHour(const ReleaseOnChannel& release) {
  auto rows = m_sql->run(
      "SELECT MIN(hour) FROM health_counts WHERE target = $1 AND channel = $2 AND version = $3",
      {release.target, release.channel, release.version});
  if (!rows) return fail(rows.error());
  // MIN over no rows still returns one row, holding NULL, so the empty text is what tells a
  // release without events.
  if (rows->empty() || rows->front().at(0).empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(number(rows->front().at(0)));
}

// With `up_to`, counting stops at that many: of 5000 sources and a cap of 20, `distinct` is 20. A
// cap below the rule's min_sources would keep judge from ever pausing.
Result<HealthSources> HealthStore::sources(const ReleaseOnChannel& release,
                                           std::optional<std::int64_t> up_to) {
  const std::vector<std::string> key = {release.target, release.channel, release.version};
  auto distinct = m_sql->run(
      "SELECT COUNT(*) FROM (SELECT DISTINCT source FROM health_sources WHERE target = $1 AND "
      "channel = $2 AND "
      "version = $3 LIMIT " +
          std::to_string(up_to.value_or(std::numeric_limits<std::int64_t>::max())) + ") AS sources",
      key);
  if (!distinct) return fail(distinct.error());
  HealthSources out;
  out.distinct = distinct->empty() ? 0 : number(distinct->front().at(0));
  // Per kind, the source with the most bad outcomes (of two alike, the one with fewer events, which
  // weighs more): one row each, read from the index, however many sources a release has.
  for (const char* kind : {"session", "update", "self-update"}) {
    auto worst = m_sql->run(
        "SELECT events, bad FROM health_sources WHERE target = $1 AND channel = $2 AND version = $3"
        " AND kind = $4 ORDER BY bad DESC, events ASC LIMIT 1",
        {release.target, release.channel, release.version, kind});
    if (!worst) return fail(worst.error());
    // A kind without reports gets no entry, and judge then sets nothing aside for it. Where no
    // source has a bad outcome, the one with the fewest events is still entered, with bad = 0.
    if (!worst->empty()) {
      out.worst.try_emplace(
          kind, HealthSources::Worst{number(worst->front().at(0)), number(worst->front().at(1))});
    }
  }
  return out;
}

// Uses the same conditions as removeBefore(), so it tells beforehand how many rows that would
// take. `hour` itself is kept by both.
Result<std::size_t> HealthStore::countBefore(std::int64_t hour) {
  std::size_t n = 0;
  for (const char* statement : {"SELECT COUNT(*) FROM health_counts WHERE hour < $1",
                                "SELECT COUNT(*) FROM health_sources WHERE last_hour < $1"}) {
    auto rows = m_sql->run(statement, {std::to_string(hour)});
    if (!rows) return fail(rows.error());
    n += static_cast<std::size_t>(std::stoull(rows->at(0).at(0)));
  }
  return n;
}

// RETURNING yields one row per deleted row, which is how the count is had through an interface
// that hands back only rows. A source goes once its last report is older than `hour`; one still
// reporting keeps its full tally, including events whose hourly counts are deleted here.
Result<std::size_t> HealthStore::removeBefore(std::int64_t hour) {
  std::size_t removed = 0;
  auto done = m_sql->transaction([&](Sql& sql) -> Result<void> {
    for (const char* statement :
         {"DELETE FROM health_counts WHERE hour < $1 RETURNING n",
          "DELETE FROM health_sources WHERE last_hour < $1 RETURNING events"}) {
      auto rows = sql.run(statement, {std::to_string(hour)});
      if (!rows) return fail(rows.error());
      removed += rows->size();
    }
    return {};
  });
  if (!done) return fail(done.error());
  return removed;
}

}  // namespace orvo::service
