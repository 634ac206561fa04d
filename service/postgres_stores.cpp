/*
 * Keeps API keys, releases and crash reports in PostgreSQL, each operation being one statement on
 * a pooled connection or, where several rows must change together, one transaction. Key and
 * release lookups that are asked for often are answered from memory and go to the database on a
 * miss. The two caching stores share one scheme: a mutex guards the cache and a generation number,
 * changed() raises the number and empties the cache, and a reader stores its result only if the
 * number is still the one it saw before its query. Caches are used only while the database's
 * listener is up, since otherwise a change could go unnoticed.
 */
#include "service/postgres_stores.h"

#include <atomic>
#include <chrono>

#include "base/logging/log.h"

namespace orvo::service {
namespace {

// A database that cannot be reached fails every request for a while; say so now and then rather
// than once per request.
void reportUnreachable(const Error& e) {
  // One time stamp serves all the callers in the process, so an outage seen by both key and
  // release lookups still shares a single limit.
  static std::atomic<std::int64_t> last{0};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  auto before = last.load();
  // The exchange lets one thread win when several get here together; the losers stay silent. With
  // `last` at 100, a failure at second 105 is not logged, while one at 110 is and moves `last` to
  // 110.
  if (now - before >= 10 && last.compare_exchange_strong(before, now)) {
    log::error("The database cannot answer; requests that need it fail").err(e);
  }
}

}  // namespace

// RETURNING yields a row only if the insert took place, so an empty result without an error means
// that the name was found already. Scopes and channels are packed into the one `scopes` column,
// and list() reads both back from it.
Result<void> PgKeyStore::insert(const KeyEntry& e) {
  auto r = m_db->exec(
      "INSERT INTO api_keys (name, hash, created, scopes) SELECT $1, $2, $3, $4"
      " WHERE NOT EXISTS (SELECT 1 FROM api_keys WHERE name = $1) RETURNING id",
      {{e.name}, {e.hash}, {e.created}, {scopeText(e.scopes, e.channels)}});
  if (!r) return fail(r.error());
  if (r->empty()) return fail(nameInUse(e.name));
  return {};
}

Result<bool> PgKeyStore::remove(const std::string& name) {
  auto r = m_db->exec("DELETE FROM api_keys WHERE name = $1 RETURNING id", {{name}});
  if (!r) return fail(r.error());
  return !r->empty();
}

Result<std::vector<KeyEntry>> PgKeyStore::list() {
  // Keys made before scopes have none stored: they keep every scope.
  auto r = m_db->exec("SELECT name, hash, created, scopes IS NULL, coalesce(scopes, '') FROM api_keys ORDER BY id");
  if (!r) return fail(r.error());
  std::vector<KeyEntry> out;
  for (auto& row : r->rows) {
    // PostgreSQL writes a true boolean as "t" in text results. The separate IS NULL column is
    // needed because coalesce makes a missing value and a stored empty text look the same in
    // row[4].
    const unsigned scopes = row[3] == "t" ? kEveryScope : scopesFromText(row[4]);
    out.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2]), scopes, channelsFromText(row[4])});
  }
  return out;
}

void PgKeyStore::changed() {
  std::lock_guard lock(m_mutex);
  // Raised even when nothing is cached: a verify() may be between its query and its store, and the
  // new number is what stops it from keeping a list read before the change.
  ++m_generation;
  m_cache.reset();
}

// Looks the key's digest up in a set built from the whole key table. A key that matches nothing is
// a success without a grant; an error means that the database could not answer, and callers must
// keep the two apart.
Result<std::optional<KeyGrant>> PgKeyStore::verify(std::string_view key) {
  if (key.empty()) return std::optional<KeyGrant>();
  const KeyDigest presented = keyDigest(key);
  std::shared_ptr<const KeySet> keys;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_db->listening()) keys = m_cache;
    // Taken before the query, in the same locked section as the cache lookup. The mutex is then
    // let go, so a slow database does not hold up other callers or changed().
    generation = m_generation;
  }
  if (!keys) {
    auto entries = list();
    if (!entries) {
      reportUnreachable(entries.error());
      return fail(entries.error());
    }
    keys = std::make_shared<const KeySet>(*entries);
    std::lock_guard lock(m_mutex);
    // If the number was 4 before the query and a notice made it 5 meanwhile, the list may predate
    // the change: it answers this one call but is not kept.
    if (generation == m_generation && m_db->listening()) m_cache = keys;
  }
  // The set is const and this call shares its ownership, so searching it needs no lock even if
  // changed() drops the cache now.
  return keys->find(presented);
}

// Empties all three caches whatever the change was about, so no entry has to be matched to a
// notice.
void PgReleaseStore::changed() {
  std::lock_guard lock(m_mutex);
  ++m_generation;
  m_latest.clear();
  m_channels_text.clear();
  m_releases.clear();
}

Result<std::shared_ptr<const Release>> PgReleaseStore::latest(const std::string& target) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    generation = m_generation;
    if (m_db->listening()) {
      if (auto it = m_latest.find(target); it != m_latest.end()) {
        // A null entry records that the target had no release when last asked, which differs from
        // having no entry at all.
        if (!it->second) return fail("unknown target: " + target, ErrorKind::NotFound);
        return it->second;
      }
    }
  }
  auto release = load(target);
  // Only a found release or a definite NotFound may be cached. Storing any other failure as null
  // would turn a brief outage into "unknown target" until the next notice.
  if (!release && !is(release.error(), ErrorKind::NotFound)) return release;
  std::lock_guard lock(m_mutex);
  // A target without a release is kept too, so asking for one costs the database nothing. The
  // number of such entries is bounded by the names a key holder tries; a notice empties them.
  if (generation == m_generation && m_db->listening() && m_latest.size() < 10'000) {
    m_latest[target] = release ? *release : nullptr;
  }
  return release;
}

// Reads the database without touching the caches; latest() does the locking and storing. The join
// takes the manifest and signature of exactly the version that `latest_releases` names.
Result<std::shared_ptr<const Release>> PgReleaseStore::load(const std::string& target) {
  auto r = m_db->exec(
      "SELECT r.version, r.manifest, r.signature FROM latest_releases l"
      " JOIN releases r ON r.target = l.target AND r.version = l.version WHERE l.target = $1",
      {{target}});
  if (!r) {
    reportUnreachable(r.error());
    return fail(r.error());
  }
  if (r->empty()) return fail("unknown target: " + target, ErrorKind::NotFound);
  auto& row = r->rows[0];
  return makeRelease(std::move(row[1]), std::move(row[2]), target + "/" + row[0]);
}

Result<std::string> PgReleaseStore::chunkIndex(const std::string& digest) {
  // The last argument asks for raw bytes, matching commit(), which sends the content as a binary
  // parameter.
  auto r = m_db->exec("SELECT content FROM chunk_indexes WHERE digest = $1", {{digest}}, true);
  if (!r) return fail(r.error());
  if (r->empty()) return fail("no chunk index for " + digest, ErrorKind::NotFound);
  return std::move(r->rows[0][0]);
}

Result<std::vector<std::string>> PgReleaseStore::targetNames() {
  // UNION drops duplicates, so a target with both a release and channels is listed once, and one
  // that has only channels is listed too.
  auto r = m_db->exec("SELECT target FROM latest_releases UNION SELECT target FROM channels ORDER BY 1", {});
  if (!r) return fail(r.error());
  std::vector<std::string> names;
  for (auto& row : r->rows) names.push_back(std::move(row[0]));
  return names;
}

Result<std::vector<std::pair<std::string, std::string>>> PgReleaseStore::publishedVersions(const std::string& target) {
  // Sorting uses the stored time rather than the formatted text, which has no fractions of a
  // second; the version settles ties so that the order is stable.
  auto r = m_db->exec(
      "SELECT version, to_char(published_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM releases"
      " WHERE target = $1 ORDER BY published_at, version",
      {{target}});
  if (!r) return fail(r.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : r->rows) out.emplace_back(std::move(row[0]), std::move(row[1]));
  return out;
}

Result<std::shared_ptr<const Release>> PgReleaseStore::release(const std::string& target, const std::string& version) {
  // Both the cache key and the name given to makeRelease(), in the same form as load() uses:
  // target "app" and version "1.2" give "app/1.2".
  const std::string key = target + "/" + version;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    generation = m_generation;
    if (auto it = m_releases.find(key); it != m_releases.end() && m_db->listening()) return it->second;
  }
  auto r = m_db->exec("SELECT manifest, signature FROM releases WHERE target = $1 AND version = $2", {{target}, {version}});
  if (!r) return fail(r.error());
  // Unlike in latest(), a missing version is not remembered, so each request for one reaches the
  // database.
  if (r->empty()) return fail("no version " + version + " of " + target, ErrorKind::NotFound);
  auto made = makeRelease(std::move(r->rows[0][0]), std::move(r->rows[0][1]), key);
  if (!made) return made;
  std::lock_guard lock(m_mutex);
  if (generation == m_generation && m_db->listening() && m_releases.size() < 10'000) m_releases[key] = *made;
  return made;
}

// The number of the clean-up's advisory lock: "orvo-gc" in ASCII.
constexpr std::int64_t kCleanUpLockKey = 0x6f72766f2d6763;

Result<std::unique_ptr<ReleaseStore::CleanUpLock>> PgReleaseStore::lockAgainstCleanUp(Holding holding) {
  // Holds both locks for as long as the caller keeps the object. Members are destroyed in reverse
  // order, so the database lock is let go before the local one, the opposite of the order in which
  // they were taken.
  struct Held : CleanUpLock {
    Held(std::unique_ptr<CleanUpLock> l, pg::AdvisoryLock a) : local(std::move(l)), everywhere(std::move(a)) {}
    std::unique_ptr<CleanUpLock> local;
    pg::AdvisoryLock everywhere;
  };
  // The local lock comes first. If the database lock then fails, the early return destroys
  // `local`, so no half-held pair is left behind.
  auto local = ReleaseStore::lockAgainstCleanUp(holding);
  if (!local) return fail(local.error());
  // Publishes and pushes on other machines over the shared folder count too.
  auto everywhere = pg::AdvisoryLock::take(
      *m_db, kCleanUpLockKey, holding == Holding::Shared ? pg::AdvisoryLock::Mode::Shared : pg::AdvisoryLock::Mode::Exclusive);
  if (!everywhere) return fail(everywhere.error());
  return std::unique_ptr<CleanUpLock>(std::make_unique<Held>(std::move(*local), std::move(*everywhere)));
}

Result<std::optional<std::string>> PgReleaseStore::storedChannels(const std::string& target) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    generation = m_generation;
    // A cached entry may itself be empty, meaning that the target has no row in `channels`; that
    // answer is returned without a query as well.
    if (auto it = m_channels_text.find(target); it != m_channels_text.end() && m_db->listening()) return it->second;
  }
  auto r = m_db->exec("SELECT state FROM channels WHERE target = $1", {{target}});
  if (!r) {
    reportUnreachable(r.error());
    return fail(r.error());
  }
  std::optional<std::string> text;
  if (!r->empty()) text = std::move(r->rows[0][0]);
  std::lock_guard lock(m_mutex);
  if (generation == m_generation && m_db->listening() && m_channels_text.size() < 10'000) m_channels_text[target] = text;
  return text;
}

namespace {

// Takes the caller's connection so that both upserts belong to the caller's transaction: channels
// and latest version change together or not at all.
Result<void> writeChannels(pg::Connection& c, const std::string& target, const std::string& text,
                           const std::string& latest) {
  auto stored = c.exec("INSERT INTO channels (target, state) VALUES ($1, $2)"
                       " ON CONFLICT (target) DO UPDATE SET state = excluded.state",
                       {{target}, {text}});
  if (!stored) return fail(stored.error());
  // An empty `latest` leaves the target's row in `latest_releases` as it was; it does not remove
  // it.
  if (latest.empty()) return {};
  auto r = c.exec("INSERT INTO latest_releases (target, version) VALUES ($1, $2)"
                  " ON CONFLICT (target) DO UPDATE SET version = excluded.version",
                  {{target}, {latest}});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<void> PgReleaseStore::storeChannels(const std::string& target, const std::string& text, const std::string& latest) {
  auto stored =
      m_db->transaction([&](pg::Connection& c) { return writeChannels(c, target, text, latest); });
  // What this instance wrote is read back at once, before the database's notice of it arrives.
  std::lock_guard lock(m_mutex);
  // Erasing the text alone would not be enough: a storedChannels() that queried before this write
  // could still put the older text back. The new number makes it discard its result. After a
  // failed write this costs no more than another read.
  ++m_generation;
  m_channels_text.erase(target);
  return stored;
}

// Deleting a version that is not there counts as success, so the call can be repeated.
Result<void> PgReleaseStore::removeRelease(const std::string& target, const std::string& version) {
  auto r = m_db->exec("DELETE FROM releases WHERE target = $1 AND version = $2", {{target}, {version}});
  if (!r) return fail(r.error());
  return {};
}

// Deletes every index whose digest is not in `named`; an empty set therefore removes them all.
// Each deletion is a statement of its own, so after a failure the earlier ones stand and a second
// run goes on with the rest.
Result<void> PgReleaseStore::keepChunkIndexes(const std::set<std::string>& named) {
  auto r = m_db->exec("SELECT digest FROM chunk_indexes");
  if (!r) return fail(r.error());
  for (const auto& row : r->rows) {
    if (named.contains(row[0])) continue;
    if (auto d = m_db->exec("DELETE FROM chunk_indexes WHERE digest = $1", {{row[0]}}); !d) return fail(d.error());
  }
  return {};
}

// Asks the database directly, not the caches, so the answer does not depend on a notice having
// arrived.
Result<bool> PgReleaseStore::published(const std::string& target, const std::string& version) {
  auto r = m_db->exec("SELECT 1 FROM releases WHERE target = $1 AND version = $2", {{target}, {version}});
  if (!r) return fail(r.error());
  return !r->empty();
}

Result<void> PgReleaseStore::commit(const NewRelease& release) {
  // One transaction: every instance sees the new latest release together with its manifest and
  // its indexes, and the blobs were in the shared folder before it began.
  return m_db->transaction([&](pg::Connection& c) -> Result<void> {
    // Releases can share an index. DO NOTHING keeps the stored one, whereas a duplicate key error
    // would abort the whole transaction in PostgreSQL.
    for (const auto& [digest, index] : release.chunk_indexes) {
      auto r = c.exec("INSERT INTO chunk_indexes (digest, content) VALUES ($1, $2) ON CONFLICT (digest) DO NOTHING",
                      {{digest}, {index, true}});
      if (!r) return fail(r.error());
    }
    // Has no ON CONFLICT on purpose: a version that exists must fail here, not be replaced or
    // skipped.
    auto inserted = c.exec("INSERT INTO releases (target, version, manifest, signature) VALUES ($1, $2, $3, $4)",
                           {{release.target}, {release.version}, {release.manifest_text}, {release.signature}});
    if (!inserted) {
      // The SQLSTATE tells a repeated version from other failures. Either error, returned from the
      // body, also rolls back the indexes inserted above.
      if (c.lastState() == pg::kUniqueViolation) {
        return fail(alreadyPublished(release.target, release.version));
      }
      return fail(inserted.error());
    }
    return writeChannels(c, release.target, release.channels_text, release.latest);
  });
}

namespace {

// crashRows() reads these columns by position, row[0] to row[11], so a change in their order or
// number must be made in both places.
constexpr std::string_view kCrashColumns =
    "id, received_at, key_name, query_arch, query_os, query_target, platform, os, target, version, date, log";

std::vector<StoredCrashReport> crashRows(pg::Rows& rows) {
  std::vector<StoredCrashReport> out;
  for (auto& row : rows.rows) {
    StoredCrashReport r;
    r.id = std::stoll(row[0]);
    r.received_at = std::move(row[1]);
    r.key_name = std::move(row[2]);
    r.arch = std::move(row[3]);
    r.os = std::move(row[4]);
    r.target = std::move(row[5]);
    // Filled by position: platform, os, target, version, date, log. These are the report's own
    // values, kept apart from the query_arch, query_os and query_target columns read above.
    r.report = {std::move(row[6]), std::move(row[7]), std::move(row[8]),
                std::move(row[9]), std::move(row[10]), std::move(row[11])};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::int64_t> PgCrashStore::add(const StoredCrashReport& r) {
  auto rows = m_db->exec(
      "INSERT INTO crash_reports (received_at, key_name, query_arch, query_os, query_target, platform, os,"
      " target, version, date, log) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
      {{r.received_at}, {r.key_name}, {r.arch}, {r.os}, {r.target}, {r.report.platform}, {r.report.os},
       {r.report.target}, {r.report.version}, {r.report.date}, {r.report.log}});
  if (!rows) return fail(rows.error());
  // The database assigns the number, and RETURNING hands it back in the same statement, as the one
  // column of the one row inserted.
  return std::stoll(rows->rows.at(0).at(0));
}

// Newest first, going by id. A limit of 0 gives an empty list, and PostgreSQL refuses a negative
// one, which comes back as an error.
Result<std::vector<StoredCrashReport>> PgCrashStore::list(int limit) {
  auto rows = m_db->exec("SELECT " + std::string(kCrashColumns) + " FROM crash_reports ORDER BY id DESC LIMIT $1",
                         {{std::to_string(limit)}});
  if (!rows) return fail(rows.error());
  return crashRows(*rows);
}

Result<StoredCrashReport> PgCrashStore::get(std::int64_t id) {
  auto rows = m_db->exec("SELECT " + std::string(kCrashColumns) + " FROM crash_reports WHERE id = $1",
                         {{std::to_string(id)}});
  if (!rows) return fail(rows.error());
  auto out = crashRows(*rows);
  if (out.empty()) return fail("no crash report " + std::to_string(id), ErrorKind::NotFound);
  return std::move(out.front());
}

Result<void> PgCrashStore::remove(std::int64_t id) {
  // RETURNING gives a row for a deleted report, which is how a missing id is told from a
  // successful removal without a query beforehand.
  auto rows =
      m_db->exec("DELETE FROM crash_reports WHERE id = $1 RETURNING id", {{std::to_string(id)}});
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail("no crash report " + std::to_string(id), ErrorKind::NotFound);
  return {};
}

// The comparison is strict, so a report received exactly at `utc` stays. The result is the number
// of rows deleted.
Result<std::size_t> PgCrashStore::removeReceivedBefore(const std::string& utc) {
  auto rows = m_db->exec("DELETE FROM crash_reports WHERE received_at < $1 RETURNING id", {{utc}});
  if (!rows) return fail(rows.error());
  return rows->rows.size();
}

// Must keep the same condition as removeReceivedBefore(), so that the count matches what a removal
// would take. COUNT(*) gives one row even when nothing matches, so reading the first cell is
// valid.
Result<std::size_t> PgCrashStore::countReceivedBefore(const std::string& utc) {
  auto rows = m_db->exec("SELECT COUNT(*) FROM crash_reports WHERE received_at < $1", {{utc}});
  if (!rows) return fail(rows.error());
  return static_cast<std::size_t>(std::stoull(rows->rows.at(0).at(0)));
}

// The log is cut by right() in the database, so only the end of each one is transferred. Rows come
// oldest first, the reverse of list().
Result<std::vector<CrashTail>> PgCrashStore::tails(const std::string& target) {
  auto rows = m_db->exec("SELECT id, version, right(log, " + std::to_string(kCrashTailBytes) +
                             ") FROM crash_reports WHERE target = $1 ORDER BY id",
                         {{target}});
  if (!rows) return fail(rows.error());
  std::vector<CrashTail> out;
  for (auto& row : rows->rows)
    out.push_back({std::stoll(row.at(0)), std::move(row.at(1)), std::move(row.at(2))});
  return out;
}

}  // namespace orvo::service
