#pragma once

// How releases fare in the field: counts of the health events launchers report, per target,
// channel, release and hour, in SQLite at <data>/health.db or in PostgreSQL shared by every
// instance. The reports themselves are never kept. Beside the counts, each release keeps how many
// events came from each client address, under a keyed hash of it only: enough to count the
// distinct sources and to set aside the one that sent the most, so that no single client decides
// a release's fate, and nothing that gives the address back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/health_event.h"

namespace orvo::service {

namespace pg {
class Database;
}

// One release on one channel of a target.
struct ReleaseOnChannel {
  std::string target;
  std::string channel;
  std::string version;
};

// How many events of one kind ended one way: `detail` is "step/class" for a failed update and the
// signal for a session that crashed or was killed.
struct HealthCount {
  std::string kind;
  std::string outcome;
  std::string detail;
  std::int64_t n = 0;
};

// The events of one kind and outcome that a release on a channel had in one hour.
struct HourlyCount {
  std::string version;
  std::int64_t hour = 0;  // since 1970
  std::string kind;
  std::string outcome;
  std::int64_t n = 0;
};

// What the sources of a release sent: how many there were, and per kind, the events and bad
// outcomes of the source with the most bad ones.
struct HealthSources {
  std::int64_t distinct = 0;
  struct Worst {
    std::int64_t events = 0;
    std::int64_t bad = 0;
  };
  std::map<std::string, Worst, std::less<>> worst;  // by kind
};

// A bad outcome, as the rule counts it per source: a crash, a failed update, a rollback.
[[nodiscard]] bool isBadOutcome(const models::HealthEvent& event);

class HealthStore {
 public:
  // What the store needs of its database: statements with their parameters apart from the text
  // ($1, $2, ... in order), rows as text, and transactions.
  class Sql {
   public:
    virtual ~Sql() = default;
    using Rows = std::vector<std::vector<std::string>>;
    [[nodiscard]] virtual Result<Rows> run(std::string_view sql,
                                           const std::vector<std::string>& params) = 0;
    [[nodiscard]] virtual Result<void> transaction(
        const std::function<Result<void>(Sql&)>& body) = 0;
  };

  [[nodiscard]] static Result<std::unique_ptr<HealthStore>> openSqlite(
      const std::filesystem::path& file);
  // The tables come with the database's migrations.
  [[nodiscard]] static Result<std::unique_ptr<HealthStore>> overPostgres(
      std::shared_ptr<pg::Database> db);

  // Counts `events`, received from `address` in `hour` (hours since 1970), all or none.
  [[nodiscard]] Result<void> add(const std::vector<models::HealthEvent>& events,
                                 std::string_view address, std::int64_t hour);
  // The counts of one release from `from_hour` on, summed over the hours.
  [[nodiscard]] Result<std::vector<HealthCount>> counts(const ReleaseOnChannel& release,
                                                        std::int64_t from_hour);
  // Every release of one channel of `target`, hour by hour from `from_hour` on, oldest first.
  [[nodiscard]] Result<std::vector<HourlyCount>> hourly(std::string_view target,
                                                        std::string_view channel,
                                                        std::int64_t from_hour);
  // The first hour with an event of the release; nothing before its first.
  [[nodiscard]] Result<std::optional<std::int64_t>> firstHour(const ReleaseOnChannel& release);
  // With `up_to`, the distinct sources are counted only that far: enough to tell whether a release
  // has as many as the rule needs, at the cost of that many rows, however many it has.
  [[nodiscard]] Result<HealthSources> sources(const ReleaseOnChannel& release,
                                              std::optional<std::int64_t> up_to = std::nullopt);
  // Forgets the counts of the hours before `hour`, and the sources not heard from since; how many
  // rows went.
  [[nodiscard]] Result<std::size_t> removeBefore(std::int64_t hour);
  // How many rows removeBefore(hour) would remove.
  [[nodiscard]] Result<std::size_t> countBefore(std::int64_t hour);

 private:
  HealthStore(std::unique_ptr<Sql> sql, std::string salt)
      : m_sql(std::move(sql)), m_salt(std::move(salt)) {}
  [[nodiscard]] static Result<std::unique_ptr<HealthStore>> over(std::unique_ptr<Sql> sql);
  [[nodiscard]] std::string sourceOf(std::string_view address) const;

  std::unique_ptr<Sql> m_sql;
  std::string m_salt;  // random, made once per store: the hashes mean nothing elsewhere
};

}  // namespace orvo::service
