#pragma once

// The service's stores, over its data folder and SQLite, or over PostgreSQL (then the data
// folder holds only the blobs, shared by every instance, and the signing key).

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "service/crash_store.h"
#include "service/health/health_store.h"
#include "service/key_store.h"
#include "service/release_store.h"

namespace orvo::service {

namespace pg {
class Database;
}

struct Stores {
  Stores() = default;
  Stores(Stores&&) = default;
  Stores& operator=(Stores&&) = default;
  // Stops hearing of changes before the stores that the notices reach go.
  ~Stores();

  std::shared_ptr<pg::Database> database;  // null without one
  std::unique_ptr<KeyStore> keys;
  std::unique_ptr<ReleaseStore> releases;
  std::unique_ptr<CrashStore> crashes;
  std::unique_ptr<HealthStore> health;
};

struct StoreOptions {
  std::filesystem::path data;
  std::string database;  // a PostgreSQL connection address; empty: the data folder
  // Hear of changes other instances and the admin tool make (a serving instance); a one-off
  // command asks the database each time instead.
  bool follow_changes = false;
};

[[nodiscard]] Result<Stores> openStores(const StoreOptions& options);

}  // namespace orvo::service
