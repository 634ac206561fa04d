/*
 * Builds the stores in one of two ways: over files and SQLite in the data folder when no database
 * address is given, else over one shared PostgreSQL handle. The first step that fails ends the
 * opening with its error. Change notices reach the key and release stores by raw pointer, so
 * listening must end before those stores go.
 */
#include "service/stores.h"

#include "service/postgres.h"
#include "service/postgres_stores.h"

namespace orvo::service {

Stores::~Stores() {
  // Null over the data folder and in a moved-from Stores, so only the last holder stops the
  // listening.
  if (database) database->stopListening();
}

Result<Stores> openStores(const StoreOptions& options) {
  Stores s;
  if (options.database.empty()) {
    s.keys = std::make_unique<FileKeyStore>(options.data / "keys.json");
    s.releases = std::make_unique<FolderReleaseStore>(options.data);
    std::error_code ec;
    std::filesystem::create_directories(options.data, ec);
    if (ec) return fail("create " + options.data.string() + ": " + ec.message(), ErrorKind::Io);
    auto crashes = SqliteCrashStore::open(options.data / "crashreports.db");
    if (!crashes) return fail(crashes.error());
    s.crashes = std::move(*crashes);
    auto health = HealthStore::openSqlite(options.data / "health.db");
    if (!health) return fail(health.error());
    s.health = std::move(*health);
    return s;
  }
  auto db = pg::Database::open(options.database);
  if (!db) return fail(db.error());
  auto keys = std::make_unique<PgKeyStore>(*db);
  auto releases = std::make_unique<PgReleaseStore>(options.data, *db);
  if (options.follow_changes) {
    (*db)->listen([k = keys.get(), r = releases.get()](std::string_view what) {
      // "*" marks both stores changed, "keys" only the first.
      if (what == "keys" || what == "*") k->changed();
      if (what == "releases" || what == "*") r->changed();
    });
  }
  // Set before the health store can fail: the early return then destroys `s`, which stops the
  // listening.
  s.database = *db;
  // Moving the unique_ptr leaves the store where it is on the heap, so the listener's pointer
  // stays good.
  s.keys = std::move(keys);
  s.releases = std::move(releases);
  s.crashes = std::make_unique<PgCrashStore>(*db);
  auto health = HealthStore::overPostgres(*db);
  if (!health) return fail(health.error());
  s.health = std::move(*health);
  return s;
}

}  // namespace orvo::service
