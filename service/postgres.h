#pragma once

// The service's shared state in PostgreSQL: a small pool of libpq connections, the schema's
// versioned migrations (applied at start), and a listener for the notices that instances sharing
// the database send one another when keys or releases change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

struct pg_conn;

namespace orvo::service::pg {

// One parameter of a statement; always sent apart from the SQL text, never spliced into it.
struct Param {
  std::string_view value;
  bool binary = false;  // raw bytes for a bytea column
  bool null = false;
};

// A result's rows as text (a binary query's as raw bytes); NULL reads as empty.
struct Rows {
  std::vector<std::vector<std::string>> rows;
  [[nodiscard]] bool empty() const { return rows.empty(); }
};

// The SQLSTATE of a duplicate key.
inline constexpr std::string_view kUniqueViolation = "23505";

class Database;

// One connection taken from the pool for a transaction's statements.
class Connection {
 public:
  // Runs one statement. `binary_result` asks for the columns as raw bytes.
  [[nodiscard]] Result<Rows> exec(std::string_view sql, const std::vector<Param>& params = {},
                                  bool binary_result = false);
  // The SQLSTATE of the last failed statement ("" when none failed).
  [[nodiscard]] const std::string& lastState() const { return m_state; }

 private:
  friend class Database;
  explicit Connection(pg_conn* conn) : m_conn(conn) {}
  pg_conn* m_conn;
  std::string m_state;
};

// A session-level advisory lock on a connection of its own, held until this object ends (or its
// connection does: the server then lets it go).
class AdvisoryLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits until the lock numbered `key` is held.
  [[nodiscard]] static Result<AdvisoryLock> take(Database& db, std::int64_t key, Mode mode);
  AdvisoryLock(AdvisoryLock&& other) noexcept : m_conn(std::exchange(other.m_conn, nullptr)) {}
  AdvisoryLock& operator=(AdvisoryLock&&) = delete;
  ~AdvisoryLock();

 private:
  explicit AdvisoryLock(pg_conn* conn) : m_conn(conn) {}
  pg_conn* m_conn;
};

class Database {
 public:
  // Connects to `uri` (a libpq connection URI or key=value text; a password may come from
  // PGPASSWORD or ~/.pgpass instead of the URI) and brings the schema up to this build's version.
  static Result<std::shared_ptr<Database>> open(const std::string& uri);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement on a pooled connection.
  [[nodiscard]] Result<Rows> exec(std::string_view sql, const std::vector<Param>& params = {},
                                  bool binary_result = false);
  // Runs `body` inside BEGIN/COMMIT on one connection; an error from it rolls everything back.
  [[nodiscard]] Result<void> transaction(const std::function<Result<void>(Connection&)>& body);

  // Starts listening for change notices on a connection of its own: `changed` gets "keys" or
  // "releases", and "*" whenever notices may have been missed (the listener's connection was
  // lost and made again). Until the first LISTEN stands and while it is lost, listening() is false
  // and caches must not be trusted.
  void listen(std::function<void(std::string_view)> changed);
  // Ends the listener; `changed` is not called after this returns.
  void stopListening();
  [[nodiscard]] bool listening() const { return m_listening.load(std::memory_order_acquire); }

  // The address without its password, for logs and errors.
  [[nodiscard]] const std::string& where() const { return m_where; }

 private:
  friend class AdvisoryLock;
  Database(std::string uri, std::string where) : m_uri(std::move(uri)), m_where(std::move(where)) {}
  Result<pg_conn*> connect();
  pg_conn* acquire(Error& error);
  void release(pg_conn* conn);
  Result<void> migrate();
  void listenLoop();

  std::string m_uri;
  std::string m_where;
  std::mutex m_mutex;
  std::vector<pg_conn*> m_idle;
  std::function<void(std::string_view)> m_changed;
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_stopping{false};
  int m_wake[2] = {-1, -1};  // a pipe that ends the listener's wait at shut-down
  std::thread m_listener;
};

// Every notice goes out on this channel.
inline constexpr std::string_view kChangeChannel = "orvo_changes";

}  // namespace orvo::service::pg
