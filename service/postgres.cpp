/*
 * Runs SQL on a small pool of libpq connections, brings the schema up to date, and tells the
 * service when data changed. Database::open() checks the address, makes the wake pipe, connects
 * once and migrates before it hands the object out. After that, exec() and transaction() each
 * borrow a connection through acquire() and give it back through release(), with m_mutex guarding
 * the idle list. listen() starts a thread with a connection of its own that turns database notices
 * into callbacks, and stopListening() ends it through the pipe. Advisory locks also hold a
 * connection of their own, outside the pool.
 */
#include "service/postgres.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include "base/logging/log.h"

namespace orvo::service::pg {
namespace {

// Any number that no other user of the database takes as an advisory lock: it keeps two
// instances starting at once from applying the same migration twice.
constexpr std::int64_t kMigrationLock = 7'410'341'118;

// The schema, one version per entry; a version once released is never edited, only followed.
// Changes to keys and to the latest releases notify every instance, whoever made them.
constexpr std::array<std::string_view, 4> kMigrations = {
    R"sql(
CREATE TABLE api_keys (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  hash text NOT NULL,
  created text NOT NULL
);
CREATE INDEX api_keys_hash ON api_keys (hash);
CREATE TABLE releases (
  target text NOT NULL,
  version text NOT NULL,
  manifest text NOT NULL,
  signature text NOT NULL DEFAULT '',
  published_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (target, version)
);
CREATE TABLE latest_releases (
  target text PRIMARY KEY,
  version text NOT NULL,
  FOREIGN KEY (target, version) REFERENCES releases (target, version)
);
CREATE TABLE chunk_indexes (
  digest text PRIMARY KEY,
  content bytea NOT NULL
);
CREATE TABLE crash_reports (
  id bigserial PRIMARY KEY,
  received_at text NOT NULL,
  key_name text NOT NULL,
  query_arch text NOT NULL,
  query_os text NOT NULL,
  query_target text NOT NULL,
  platform text NOT NULL,
  os text NOT NULL,
  target text NOT NULL,
  version text NOT NULL,
  date text NOT NULL,
  log text NOT NULL
);
CREATE FUNCTION orvo_keys_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM pg_notify('orvo_changes', 'keys'); RETURN NULL; END $$;
CREATE TRIGGER api_keys_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON api_keys
  FOR EACH STATEMENT EXECUTE FUNCTION orvo_keys_changed();
CREATE FUNCTION orvo_releases_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM pg_notify('orvo_changes', 'releases'); RETURN NULL; END $$;
CREATE TRIGGER latest_releases_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON latest_releases
  FOR EACH STATEMENT EXECUTE FUNCTION orvo_releases_changed();
)sql",
    // What each key may do; keys made before have none stored and keep every scope.
    R"sql(
ALTER TABLE api_keys ADD COLUMN scopes text;
)sql",
    // What each channel of a target offers; instances keep releases they served, so a removed one
    // notifies them too.
    R"sql(
CREATE TABLE channels (
  target text PRIMARY KEY,
  state text NOT NULL
);
CREATE TRIGGER channels_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON channels
  FOR EACH STATEMENT EXECUTE FUNCTION orvo_releases_changed();
CREATE TRIGGER releases_removed AFTER DELETE OR TRUNCATE ON releases
  FOR EACH STATEMENT EXECUTE FUNCTION orvo_releases_changed();
)sql",
    // How releases fare in the field: counts per hour, what each (hashed) source sent, and the
    // salt of those hashes.
    R"sql(
CREATE TABLE health_counts (
  target text NOT NULL,
  channel text NOT NULL,
  version text NOT NULL,
  hour bigint NOT NULL,
  kind text NOT NULL,
  outcome text NOT NULL,
  detail text NOT NULL,
  n bigint NOT NULL,
  PRIMARY KEY (target, channel, version, hour, kind, outcome, detail)
);
CREATE TABLE health_sources (
  target text NOT NULL,
  channel text NOT NULL,
  version text NOT NULL,
  source text NOT NULL,
  kind text NOT NULL,
  events bigint NOT NULL,
  bad bigint NOT NULL,
  last_hour bigint NOT NULL,
  PRIMARY KEY (target, channel, version, source, kind)
);
CREATE INDEX health_sources_worst ON health_sources (target, channel, version, kind, bad DESC, events);
CREATE TABLE health_salt (
  id integer PRIMARY KEY,
  salt text NOT NULL
);
)sql",
};

std::string connectionError(pg_conn* conn) {
  // libpq returns a null connection only when it cannot allocate one, hence the fixed text. The
  // message's closing newline is trimmed below so that it can stand inside a longer one.
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The parts of a connection address that may be shown: never the password.
Result<std::string> describe(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  // On failure libpq hands over a message that has to be freed with PQfreemem; it is null when
  // memory ran out, so a fixed word stands in.
  if (!options) {
    std::string text = message ? message : "unreadable";
    PQfreemem(message);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return fail("invalid --database address: " + text, ErrorKind::Invalid);
  }
  std::string user, host, port, dbname;
  // The array ends at an entry with a null keyword, and settings the address leaves out have a
  // null value.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string_view key = o->keyword;
    const std::string value = o->val ? o->val : "";
    if (key == "user") user = value;
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "dbname") dbname = value;
  }
  PQconninfoFree(options);
  std::string out = "postgresql://";
  if (!user.empty()) out += user + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  return out + "/" + dbname;
}

}  // namespace

// Sends one statement with its parameters apart from the SQL text, and copies the result into
// strings, so the rows outlive the libpq result. PQexecParams accepts a single statement only,
// which is why migrate() sends its scripts with PQexec.
Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params, bool binary_result) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    // A null pointer is how libpq is told of an SQL NULL. Binary values are passed in place,
    // without a copy.
    values.push_back(p.null ? nullptr : p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // Text parameters are read up to their length only with the binary format; give them ends.
  std::vector<std::string> texts;
  // The reserve is needed for correctness: if the vector grew, its strings would move, and
  // pointers already stored in values could dangle.
  texts.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].binary && !params[i].null) {
      texts.emplace_back(params[i].value);
      values[i] = texts.back().c_str();
    }
  }
  const std::string text(sql);
  PGresult* res = PQexecParams(m_conn, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), binary_result ? 1 : 0);
  const auto status = PQresultStatus(res);
  // A null result also lands here, since PQresultStatus reports it as a fatal error.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The SQLSTATE is kept in m_state until the next statement. It is empty when the error carries
    // none, as when libpq itself lost the connection.
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    m_state = state ? state : "";
    std::string message = res ? PQresultErrorMessage(res) : connectionError(m_conn);
    if (message.empty()) message = connectionError(m_conn);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    PQclear(res);
    // A unique violation gets a kind of its own, so callers can tell a duplicate from a database
    // that failed.
    return fail("database: " + message, m_state == kUniqueViolation ? ErrorKind::AlreadyExists : ErrorKind::Io);
  }
  m_state.clear();
  Rows out;
  // A statement that returns no rows has zero tuples here and gives an empty result, not an error.
  const int rows = PQntuples(res), columns = PQnfields(res);
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows.emplace_back();
    for (int c = 0; c < columns; ++c) {
      // The length is passed along so that binary values with zero bytes stay whole. An SQL NULL
      // arrives as an empty string, no different from empty text.
      row.emplace_back(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
    }
  }
  PQclear(res);
  return out;
}

Result<std::shared_ptr<Database>> Database::open(const std::string& uri) {
  // The address is parsed before anything is opened, so a malformed one fails without a connection
  // attempt. The shortened form is kept for error messages.
  auto where = describe(uri);
  if (!where) return fail(where.error());
  std::shared_ptr<Database> db(new Database(uri, *where));
  if (::pipe2(db->m_wake, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)), ErrorKind::Io);
  auto first = db->connect();
  if (!first) return fail(first.error());
  // This connection goes into the pool, where migrate() picks it up again.
  db->release(*first);
  if (auto r = db->migrate(); !r) return fail(r.error());
  return db;
}

// The flag is set before the byte is written, so a woken listener finds it set. Nobody reads the
// byte, so the pipe stays readable and later polls return at once too. A second call finds no
// thread to join. Do not call this from the change callback, which runs on the very thread being
// joined.
void Database::stopListening() {
  m_stopping = true;
  if (m_wake[1] >= 0) {
    [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1);
  }
  if (m_listener.joinable()) m_listener.join();
  m_listening = false;
}

Database::~Database() {
  // The listener has to be gone before the pipe it polls is closed. Only idle connections are
  // closed below, so borrowed ones must have been released by now.
  stopListening();
  for (pg_conn* c : m_idle) PQfinish(c);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

Result<pg_conn*> Database::connect() {
  // The address's own settings come after these defaults and so win over them.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "orvo-update-service", m_uri.c_str(), nullptr};
  // The last argument makes libpq expand the dbname value as a whole connection address. Without
  // it, the address would be taken for a plain database name.
  pg_conn* conn = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The error text is built before PQfinish, which frees the connection that holds the message.
    // A failed connection has to be finished as well.
    Error e("cannot connect to the database at " + m_where + ": " + connectionError(conn), ErrorKind::Io);
    PQfinish(conn);
    return fail(e);
  }
  // The server's notices ("already exists, skipping") are for whoever debugs, not for standard error.
  PQsetNoticeProcessor(conn, [](void*, const char* text) {
    std::string_view line = text;
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    log::debug("Database notice").str("text", line);
  }, nullptr);
  return conn;
}

// Waits until the lock is granted. Shared holders can have it together, while an exclusive one
// waits for all others. The lock belongs to the database session, so it gets a fresh connection:
// on a pooled one, it would pass to whoever borrowed that next.
Result<AdvisoryLock> AdvisoryLock::take(Database& db, std::int64_t key, Mode mode) {
  auto conn = db.connect();
  if (!conn) return fail(conn.error());
  const std::string sql = std::string(mode == Mode::Shared ? "SELECT pg_advisory_lock_shared(" : "SELECT pg_advisory_lock(") +
                          std::to_string(key) + ")";
  PGresult* r = PQexec(*conn, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  if (!ok) {
    Error e("cannot take a lock in the database at " + db.where() + ": " + connectionError(*conn), ErrorKind::Io);
    PQfinish(*conn);
    return fail(e);
  }
  return AdvisoryLock(*conn);
}

AdvisoryLock::~AdvisoryLock() {
  // Closing the connection ends the session, and the server drops the lock with it; no unlock
  // statement is needed.
  if (m_conn) PQfinish(m_conn);
}

// Gives the most recently returned idle connection, or a new one if none is idle. The mutex is let
// go before connecting, so a slow connect does not hold up other threads. On null, the reason is
// in error; any other result must go back through release().
pg_conn* Database::acquire(Error& error) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_idle.empty()) {
      pg_conn* c = m_idle.back();
      m_idle.pop_back();
      return c;
    }
  }
  auto c = connect();
  if (!c) {
    error = c.error();
    return nullptr;
  }
  return *c;
}

void Database::release(pg_conn* conn) {
  // A connection that broke, or that was left inside a transaction, is not given out again.
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PQfinish(conn);
    return;
  }
  std::lock_guard lock(m_mutex);
  // Limits only the idle connections, not those in use: if twelve are returned to an empty pool,
  // eight stay and four are closed.
  if (m_idle.size() < 8) {
    m_idle.push_back(conn);
    return;
  }
  PQfinish(conn);
}

Result<Rows> Database::exec(std::string_view sql, const std::vector<Param>& params, bool binary_result) {
  // A pooled connection that the server has closed meanwhile (a database restart) fails before
  // the statement reaches the server: that one statement is tried once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    Error error("");
    pg_conn* conn = acquire(error);
    if (!conn) return fail(error);
    Connection c(conn);
    auto r = c.exec(sql, params, binary_result);
    // The status is read before release(), which may free the connection or let another thread
    // have it.
    const bool broken = PQstatus(conn) != CONNECTION_OK;
    release(conn);
    // An SQL error such as a duplicate key leaves the connection intact and is returned at once.
    // Only a broken connection on the first attempt leads to a second.
    if (r || !broken || attempt > 0) return r;
  }
}

// Runs the body between BEGIN and COMMIT on one connection, and reports the first error. The body
// must use the connection it is given, as exec() on the database would run outside the
// transaction. It must also pass on a failed statement's error, because the server answers COMMIT
// in an aborted transaction with a rollback, not an error. Nothing is retried here.
Result<void> Database::transaction(const std::function<Result<void>(Connection&)>& body) {
  Error error("");
  pg_conn* conn = acquire(error);
  if (!conn) return fail(error);
  Connection c(conn);
  Result<void> result = [&]() -> Result<void> {
    if (auto r = c.exec("BEGIN"); !r) return fail(r.error());
    if (auto r = body(c); !r) return r;
    if (auto r = c.exec("COMMIT"); !r) return fail(r.error());
    return {};
  }();
  // A broken connection needs no rollback, since the server drops the transaction with the
  // session. The check also skips the case where the transaction has already ended.
  if (!result && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
    PGresult* res = PQexec(conn, "ROLLBACK");
    PQclear(res);
  }
  release(conn);
  return result;
}

Result<void> Database::migrate() {
  Error error("");
  pg_conn* conn = acquire(error);
  if (!conn) return fail(error);
  Connection c(conn);
  auto run = [&]() -> Result<void> {
    // The lock comes before the version is read. A second instance waits here, then reads the
    // version the first one left and finds nothing to apply.
    if (auto r = c.exec("SELECT pg_advisory_lock(" + std::to_string(kMigrationLock) + ")"); !r) return fail(r.error());
    if (auto r = c.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY,"
                        " applied_at timestamptz NOT NULL DEFAULT now())");
        !r) {
      return fail(r.error());
    }
    // An empty table has no maximum, so a new database counts as version 0.
    auto current = c.exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
    if (!current) return fail(current.error());
    const int have = std::stoi(current->rows.at(0).at(0));
    if (have > static_cast<int>(kMigrations.size())) {
      log::warn("The database's schema is newer than this service knows")
          .num("schema", have).num("known", static_cast<std::int64_t>(kMigrations.size()));
    }
    // Version v is entry v - 1. A database at version 2 gets entries 2 and 3 as versions 3 and 4;
    // one at a newer version than the list runs nothing and only gets the warning above.
    for (int v = have + 1; v <= static_cast<int>(kMigrations.size()); ++v) {
      // Each version in a transaction of its own: a failed one leaves the schema at the last good one.
      const std::string script = "BEGIN;\n" + std::string(kMigrations[static_cast<std::size_t>(v - 1)]) +
                                 "\nINSERT INTO schema_migrations (version) VALUES (" + std::to_string(v) + ");\nCOMMIT;";
      // PQexec takes the whole script at once and stops at the first statement that fails. Its
      // result is that of the last statement run, so success means the COMMIT went through.
      PGresult* res = PQexec(conn, script.c_str());
      const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      std::string message = ok ? "" : PQresultErrorMessage(res);
      PQclear(res);
      if (!ok) {
        // The failure leaves the session inside an aborted transaction, which would refuse the
        // unlock further down.
        PGresult* rollback = PQexec(conn, "ROLLBACK");
        PQclear(rollback);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return fail("database schema version " + std::to_string(v) + " could not be applied: " + message, ErrorKind::Io);
      }
      log::info("Database schema updated").num("version", v);
    }
    return {};
  };
  auto result = run();
  // Runs on success and failure alike: the lock is tied to the session, and a pooled connection
  // would go on holding it.
  PGresult* res = PQexec(conn, ("SELECT pg_advisory_unlock(" + std::to_string(kMigrationLock) + ")").c_str());
  PQclear(res);
  release(conn);
  return result;
}

void Database::listen(std::function<void(std::string_view)> changed) {
  // Stored before the thread starts, since the loop calls it without a lock. The callback runs on
  // the listener thread. A second call while that thread is still joinable would end the process,
  // as assigning to a joinable std::thread does.
  m_changed = std::move(changed);
  m_listener = std::thread([this] { listenLoop(); });
}

// Keeps one connection listening until told to stop. The outer loop connects and subscribes, and
// the inner one waits for notices until the connection fails. The callback gets "*" whenever
// changes may have been missed, otherwise the notice's own text.
void Database::listenLoop() {
  bool reported = false;
  // Waits up to `ms` for the shut-down pipe; true when it is time to stop.
  auto pause = [this](int ms) {
    pollfd p{m_wake[0], POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 || m_stopping;
  };
  while (!m_stopping) {
    auto conn = connect();
    if (conn) {
      // LISTEN holds for one session only, so it is sent again on each new connection.
      PGresult* res = PQexec(*conn, ("LISTEN " + std::string(kChangeChannel)).c_str());
      const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) {
        PQfinish(*conn);
        // Puts the refusal into the same result, so that it takes the failed-connection path
        // below.
        conn = fail("LISTEN refused", ErrorKind::Io);
      }
    }
    if (!conn) {
      // Warns once per outage rather than at each try; the flag is cleared when listening works
      // again.
      if (!std::exchange(reported, true)) {
        log::warn("Not hearing of changes from the database; asking it on every request until this mends")
            .err(conn.error());
      }
      // Tries again after a second, or leaves at once when the pipe wakes it.
      if (pause(1000)) return;
      continue;
    }
    if (std::exchange(reported, false)) log::info("Hearing of changes from the database again");
    // Whatever was kept before may have changed unheard.
    m_changed("*");
    // Set only after LISTEN and the "*" call: a change before LISTEN is covered by "*", and a
    // later one arrives as a notice.
    m_listening.store(true, std::memory_order_release);
    for (;;) {
      // Waits on the database and the wake pipe together, so stopping does not have to sit out the
      // 30 seconds.
      pollfd p[2] = {{PQsocket(*conn), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      const int n = ::poll(p, 2, 30'000);
      if (m_stopping || (n > 0 && p[1].revents)) break;
      if (n == 0) {
        // A quiet connection is asked something now and then, so a dead one is noticed.
        PGresult* ping = PQexec(*conn, "SELECT 1");
        const bool alive = PQresultStatus(ping) == PGRES_TUPLES_OK;
        PQclear(ping);
        if (!alive) break;
      } else if (n < 0 && errno != EINTR) {
        // PQconsumeInput reads what has arrived without blocking, and returns 0 when the
        // connection is in trouble. An interrupted poll is no failure and just goes round again.
        break;
      } else if (n > 0 && PQconsumeInput(*conn) == 0) {
        break;
      }
      // One wake-up can bring several notices, so they are taken until none is left. This also
      // picks up any that came in with the ping's answer. Each is freed with PQfreemem.
      while (PGnotify* notice = PQnotifies(*conn)) {
        // The schema's triggers send "keys" or "releases" as the payload; a notice without one
        // counts as a change to everything.
        m_changed(notice->extra ? notice->extra : "*");
        PQfreemem(notice);
      }
    }
    // The flag goes down before the callback hears "*", so listening already reads as off by then.
    // This runs on a requested stop too, so the callback must stay usable until stopListening()
    // returns.
    m_listening.store(false, std::memory_order_release);
    m_changed("*");
    PQfinish(*conn);
    if (!m_stopping) log::warn("Lost the database's change notices; reconnecting");
  }
}

}  // namespace orvo::service::pg
