/*
 * Decides which release files a launcher may accept, from a chain of signed metadata. The root
 * gives the keys of each role, the timestamp names the snapshot, the snapshot names the targets,
 * and the targets give length and hash of the content. Creation loads the built-in root and what
 * earlier runs stored; a refresh then walks the chain in that order, storing each newly accepted
 * file on disk before it replaces the one in memory. The checks and queries answer from the
 * targets held at that moment, under the same mutex as the refresh, so they wait while one is
 * running.
 */
#include "client/update/release_trust.h"

#include <algorithm>

#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/sha256.h"
#include "base/web_address.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// The Untrusted kind tells a refusal apart from a fetch error, which the update steps pass on as
// they got it.
Error refused(std::string text) { return Error(std::move(text), ErrorKind::Untrusted); }

// Cuts by fixed positions, so it depends on the exact layout of timeText: "2026-12-18T10:00:00Z"
// becomes "2026-12-18 10:00 UTC".
std::string dayAndTime(tuf::Time t) {
  std::string text = tuf::timeText(t);  // 2026-12-18T10:00:00Z
  return text.substr(0, 10) + " " + text.substr(11, 5) + " UTC";
}

// The envelope of `role` in `text`, signed by a threshold of the keys `root` gives it.
Result<tuf::Envelope> signedBy(const tuf::Root& root, std::string_view role, std::string_view text) {
  // Code that goes through here interprets a role's content only after its signatures held:
  // fromEnvelope is called on what this returns.
  auto e = tuf::readEnvelope(text, role);
  if (!e) return fail(wrap("the release information (" + std::string(role) + ") is malformed: ", e.error()));
  if (auto ok = root.verify(role, *e); !ok) {
    return fail(refused("the release information (" + std::string(role) + ") is not signed by enough trusted keys: " +
                        ok.error().text()));
  }
  return e;
}

// Builds the error only; the callers compare. An equal version is no rollback, so they test with a
// plain less-than.
Error rollback(std::string_view role, std::int64_t offered, std::int64_t trusted) {
  return refused("the service offered release information (" + std::string(role) + ") version " +
                 std::to_string(offered) + ", older than version " + std::to_string(trusted) +
                 " which this launcher already trusts (old releases may be being replayed)");
}

// The content must be what the metadata above it says, when it says so.
Result<void> matches(const tuf::MetaFile& meta, std::string_view file, std::string_view text) {
  // Length and hash are each optional, and one that is absent is not compared. With neither named,
  // a text passes here and fetchNamed still checks its signatures and version. The length comes
  // first, so a text of the wrong size is not hashed.
  if ((meta.length && *meta.length != static_cast<std::int64_t>(text.size())) ||
      (meta.sha256 && *meta.sha256 != sha256Hex(text))) {
    return fail(refused("the release information " + std::string(file) + " is not the one the signed metadata names"));
  }
  return {};
}

// A custom field of a target, whatever the repository put there.
const nlohmann::json* customField(const tuf::TargetFile& file, const char* name) {
  // The pointer leads into the entry itself, so it may be used only while the targets stay
  // unchanged; the callers hold m_mutex for that time.
  if (!file.custom.is_object()) return nullptr;
  auto it = file.custom.find(name);
  return it == file.custom.end() ? nullptr : &*it;
}

// Whether the release's entry names `channel` among those that offer it.
bool offers(const tuf::TargetFile& file, const std::string& channel) {
  const auto* list = customField(file, "channels");
  if (!list || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const auto& c) { return c.is_string() && c == channel; });
}

}  // namespace

// Fails only when the built-in root cannot be read. Stored files that are missing or unusable are
// passed over, and the next refresh fetches what is lacking. The root has to be settled first,
// because the other stored files are verified with its keys.
Result<std::unique_ptr<ReleaseTrust>> ReleaseTrust::create(ReleaseTrustOptions options) {
  std::unique_ptr<ReleaseTrust> trust(new ReleaseTrust(std::move(options)));
  auto built_in = tuf::readEnvelope(trust->m_options.built_in_root, "root");
  if (!built_in) return fail(wrap("the launcher's trusted root is unreadable: ", built_in.error()));
  auto root = tuf::Root::fromEnvelope(*built_in);
  if (!root) return fail(wrap("the launcher's trusted root is unreadable: ", root.error()));
  trust->m_root = std::move(*root);
  const fs::path& folder = trust->m_options.folder;
  // What an earlier run accepted (a newer root, the current targets) counts unless the build's
  // own root is newer still (a launcher update that brought a new root).
  if (auto kept = platform::readFile(folder / "root.json")) {
    auto e = tuf::readEnvelope(*kept, "root");
    auto r = e ? tuf::Root::fromEnvelope(*e) : Result<tuf::Root>(fail(e.error()));
    // With a built-in version 3, a stored 5 is taken; with a built-in 6 it is not. On a tie the
    // stored one is used.
    if (r && r->version >= trust->m_root.version) trust->m_root = std::move(*r);
  }
  // Signatures are checked again with the root chosen above, so a file signed by keys this root no
  // longer accepts counts as never fetched. Expiry is left to the refresh.
  const auto load = [&](const char* file, const char* role) -> std::optional<tuf::Envelope> {
    auto text = platform::readFile(folder / file);
    if (!text) return std::nullopt;
    auto e = signedBy(trust->m_root, role, *text);
    if (!e) return std::nullopt;
    return std::move(*e);
  };
  if (auto e = load("timestamp.json", "timestamp")) {
    if (auto t = tuf::Timestamp::fromEnvelope(*e)) trust->m_timestamp = std::move(*t);
  }
  if (auto e = load("snapshot.json", "snapshot")) {
    if (auto s = tuf::Snapshot::fromEnvelope(*e)) trust->m_snapshot = std::move(*s);
  }
  // Unlike the other two, the raw text is kept as well: updateTargets compares its length and hash
  // with what the snapshot names.
  if (auto text = platform::readFile(folder / "targets.json")) {
    if (auto e = signedBy(trust->m_root, "targets", *text)) {
      if (auto t = tuf::Targets::fromEnvelope(*e)) {
        trust->m_targets = std::move(*t);
        trust->m_targets_text = std::move(*text);
      }
    }
  }
  return trust;
}

std::int64_t ReleaseTrust::rootVersion() const {
  std::lock_guard lock(m_mutex);
  return m_root.version;
}

// Callers store a file before they replace the member in memory, so a failed write leaves the
// step's old state in force. Folder and file are open to the owner only.
Result<void> ReleaseTrust::keep(const std::string& file, std::string_view text) {
  if (auto made = platform::makeDirectories(m_options.folder, 0700); !made) return made;
  if (auto w = platform::writeFileAtomic(m_options.folder / file, text, 0600); !w) {
    return fail(wrap("cannot keep the trusted release information: ", w.error()));
  }
  return {};
}

// The moment of expiry itself already counts as expired.
Result<void> ReleaseTrust::notExpired(std::string_view role, tuf::Time expires) const {
  if (m_options.now() < expires) return {};
  return fail(refused("the release information (" + std::string(role) + ") expired on " + dayAndTime(expires) +
                      " (the service may be stale, or this computer's clock is wrong)"));
}

// The order matters: updateSnapshot reads m_timestamp and updateTargets reads m_snapshot without
// testing them, relying on the step before to have succeeded. The steps take no lock themselves
// and need the one held here. A failure ends the refresh, but what earlier steps accepted stays.
Result<void> ReleaseTrust::refresh() {
  std::lock_guard lock(m_mutex);
  if (auto r = updateRoot(); !r) return r;
  if (auto r = updateTimestamp(); !r) return r;
  if (auto r = updateSnapshot(); !r) return r;
  return updateTargets();
}

// Climbs one version at a time, since each new root must be signed by keys of the one before it.
// From version 3 it asks for 4.root.json, then 5.root.json, and stops at the first that does not
// exist.
Result<void> ReleaseTrust::updateRoot() {
  // A copy, because the loop replaces m_root and the key comparison at the end needs the root this
  // call began with.
  const tuf::Root before = m_root;
  for (int i = 0;; ++i) {
    const std::string name = std::to_string(m_root.version + 1) + ".root.json";
    auto text = m_options.fetch(name, kRootLimit);
    // Not found is the normal end of the climb. Another error must fail the refresh, as it leaves
    // open whether a newer root exists.
    if (!text && is(text.error(), ErrorKind::NotFound)) break;
    if (!text) return fail(text.error());
    // Tested after the fetch, so exactly kMaxRootRotations new roots are accepted as long as the
    // next one is not found.
    if (i == kMaxRootRotations) return fail(refused("the service offers more new roots than a launcher takes at once"));
    auto e = signedBy(m_root, "root", *text);
    if (!e) return fail(wrap("a new root of trust was refused: ", e.error()));
    auto next = tuf::Root::fromEnvelope(*e);
    if (!next) return fail(wrap("a new root of trust was refused: ", next.error()));
    // The old keys have vouched for the new root; its own keys must too, or the launcher could
    // move to a root whose keys nobody can sign with.
    if (auto ok = next->verify("root", *e); !ok) {
      return fail(refused("a new root of trust was refused: it is not signed by enough of its own keys: " +
                          ok.error().text()));
    }
    // The version inside must agree with the name fetched: a 4.root.json that says 7 would
    // otherwise let the climb skip versions.
    if (next->version != m_root.version + 1) {
      return fail(refused("a new root of trust was refused: it names version " + std::to_string(next->version) +
                          " instead of " + std::to_string(m_root.version + 1)));
    }
    // Stored at each step, so a climb that breaks off later resumes from here at the next run.
    if (auto kept = keep("root.json", *text); !kept) return kept;
    log::info("Trusting a new root of the release information").num("version", next->version);
    m_root = std::move(*next);
  }
  // Only the last root must be unexpired. One passed on the way may have expired, or a launcher
  // unused for long could not reach the current root.
  if (auto r = notExpired("root", m_root.expires); !r) return r;
  // New timestamp or snapshot keys: what the old ones signed no longer bounds what may come
  // (recovery from a leaked online key).
  const auto keysOf = [](const tuf::Root& r, const char* role) { return r.roles.at(role).keyids; };
  if (keysOf(before, "timestamp") != keysOf(m_root, "timestamp") ||
      keysOf(before, "snapshot") != keysOf(m_root, "snapshot")) {
    // If a leaked key had signed timestamp version 1000000, the genuine version 42 would be
    // refused as a rollback for as long as the old one was remembered. The stored copies go too,
    // so that a later start does not load them again.
    m_timestamp.reset();
    m_snapshot.reset();
    std::error_code ec;
    fs::remove(m_options.folder / "timestamp.json", ec);
    fs::remove(m_options.folder / "snapshot.json", ec);
  }
  return {};
}

// The timestamp has no version in its name and nothing above it names its hash, so it is fetched
// at every refresh and bounded by signature, version and expiry alone.
Result<void> ReleaseTrust::updateTimestamp() {
  auto text = m_options.fetch("timestamp.json", kTimestampLimit);
  if (!text && is(text.error(), ErrorKind::NotFound)) {
    return fail(refused("the service offers no signed release information, and this launcher installs only "
                        "signed releases"));
  }
  if (!text) return fail(text.error());
  auto e = signedBy(m_root, "timestamp", *text);
  if (!e) return fail(e.error());
  auto fresh = tuf::Timestamp::fromEnvelope(*e);
  if (!fresh) return fail(fresh.error());
  if (m_timestamp) {
    if (fresh->version < m_timestamp->version) return fail(rollback("timestamp", fresh->version, m_timestamp->version));
    // A newer timestamp may not lead back to an older snapshot: after version 11 named snapshot 8,
    // a version 12 naming snapshot 7 is refused.
    if (fresh->snapshot.version < m_timestamp->snapshot.version) {
      return fail(rollback("snapshot", fresh->snapshot.version, m_timestamp->snapshot.version));
    }
    // For the same version the timestamp already held stays in use and nothing is written; only
    // its expiry is tested again.
    if (fresh->version == m_timestamp->version) return notExpired("timestamp", m_timestamp->expires);
  }
  if (auto r = notExpired("timestamp", fresh->expires); !r) return r;
  if (auto kept = keep("timestamp.json", *text); !kept) return kept;
  m_timestamp = std::move(*fresh);
  return {};
}

// Fetches a file under its versioned name, such as 9.snapshot.json, and checks size, hash,
// signatures and version in turn. The caller's text is filled before these checks, so it may be
// used only when the call succeeds.
Result<tuf::Envelope> ReleaseTrust::fetchNamed(std::string_view role, const tuf::MetaFile& meta, std::size_t limit,
                                               std::string_view named_by, std::string& text) {
  const std::string name = std::to_string(meta.version) + "." + std::string(role) + ".json";
  // The length named is a promise of the online keys only: a leaked one could name gigabytes, so
  // each role keeps a ceiling of its own.
  if (meta.length && *meta.length > static_cast<std::int64_t>(limit)) {
    return fail(refused("the release information " + name + " is named as " +
                        std::to_string(*meta.length) + " bytes, more than the " +
                        std::to_string(limit) + " a launcher takes"));
  }
  // A named length becomes the fetch limit in place of the role's ceiling.
  auto fetched =
      m_options.fetch(name, meta.length ? static_cast<std::size_t>(*meta.length) : limit);
  if (!fetched) return fail(fetched.error());
  text = std::move(*fetched);
  if (auto r = matches(meta, name, text); !r) return fail(r.error());
  auto e = signedBy(m_root, role, text);
  if (!e) return fail(e.error());
  // The signed content must carry the version that was asked for, or an older, validly signed file
  // could be served under the newer name.
  if (e->version != meta.version) {
    return fail(refused("the release information (" + std::string(role) + ") is version " + std::to_string(e->version) +
                        ", not the version " + std::to_string(meta.version) + " its " + std::string(named_by) +
                        " names"));
  }
  return e;
}

// Needs m_timestamp, set by the step before. When the version named is the one held, nothing is
// fetched and only the expiry is tested.
Result<void> ReleaseTrust::updateSnapshot() {
  const tuf::MetaFile& meta = m_timestamp->snapshot;
  if (m_snapshot && m_snapshot->version == meta.version) return notExpired("snapshot", m_snapshot->expires);
  std::string text;
  auto e = fetchNamed("snapshot", meta, kSnapshotLimit, "timestamp", text);
  if (!e) return fail(e.error());
  auto fresh = tuf::Snapshot::fromEnvelope(*e);
  if (!fresh) return fail(fresh.error());
  if (m_snapshot) {
    // Each file the held snapshot lists must still be listed, at the same version or a higher one:
    // targets.json at 5 may stay or become 6, not 4. New names may be added. After a change of
    // keys there is no held snapshot, and nothing to compare.
    for (const auto& [file, old] : m_snapshot->meta) {
      auto it = fresh->meta.find(file);
      if (it == fresh->meta.end()) return fail(refused("the release information no longer names " + file));
      if (it->second.version < old.version) return fail(rollback(file, it->second.version, old.version));
    }
  }
  if (auto r = notExpired("snapshot", fresh->expires); !r) return r;
  if (auto kept = keep("snapshot.json", text); !kept) return kept;
  m_snapshot = std::move(*fresh);
  return {};
}

Result<void> ReleaseTrust::updateTargets() {
  const tuf::MetaFile& meta = m_snapshot->meta.at("targets.json");
  // The version alone is not enough to reuse the held targets: their text must also match the
  // length and hash the snapshot names, or they are fetched again. Rollback is not tested here, as
  // updateSnapshot compares these versions between snapshots.
  if (m_targets && m_targets->version == meta.version && matches(meta, "targets.json", m_targets_text)) {
    return notExpired("targets", m_targets->expires);
  }
  std::string text;
  auto e = fetchNamed("targets", meta, kTargetsLimit, "snapshot", text);
  if (!e) return fail(e.error());
  auto fresh = tuf::Targets::fromEnvelope(*e);
  if (!fresh) return fail(fresh.error());
  if (auto r = notExpired("targets", fresh->expires); !r) return r;
  if (auto kept = keep("targets.json", text); !kept) return kept;
  // The parsed targets and their text must change together, since the reuse test above takes the
  // one as proof for the other.
  m_targets = std::move(*fresh);
  m_targets_text = std::move(text);
  return {};
}

// Answers from the targets held now, which may come from an earlier run; expiry is tested by the
// refresh, not here.
Result<void> ReleaseTrust::checkTarget(const std::string& name, std::string_view content) const {
  std::lock_guard lock(m_mutex);
  if (!m_targets) return fail(refused("no signed release information has been fetched yet"));
  auto it = m_targets->targets.find(name);
  if (it == m_targets->targets.end()) return fail(refused("the signed release information does not name " + name));
  if (it->second.length != static_cast<std::int64_t>(content.size()) || it->second.sha256 != sha256Hex(content)) {
    return fail(refused(name + " differs from the one the signed release information names"));
  }
  return {};
}

// Gives a rollout only when exactly two releases offer the channel and one carries a share for it.
// If 2.1 has 25 for live and 2.0 is offered there too, the result is current 2.1, previous 2.0,
// percent 25. An empty channel means live.
std::optional<models::Rollout> ReleaseTrust::signedRollout(const std::string& target,
                                                           const std::string& channel) const {
  std::lock_guard lock(m_mutex);
  if (!m_targets) return std::nullopt;
  const std::string wanted = channel.empty() ? "live" : channel;
  // The slash keeps a target from matching another whose name merely begins the same way.
  const std::string prefix = target + "/";
  std::vector<std::string> offering;
  std::optional<std::pair<std::string, int>> share;
  for (const auto& [name, file] : m_targets->targets) {
    if (!name.starts_with(prefix) || !name.ends_with("/version.json") || !file.custom.is_object())
      continue;
    const std::string version = file.custom.value("version", "");
    if (!offers(file, wanted)) continue;
    offering.push_back(version);
    if (const auto* shares = customField(file, "rollouts"); shares && shares->is_object()) {
      if (auto it = shares->find(wanted); it != shares->end() && it->is_number_integer()) {
        const int percent = it->get<int>();
        if (percent >= 0 && percent <= 100) share = {version, percent};
      }
    }
  }
  if (!share || offering.size() != 2) return std::nullopt;
  models::Rollout rollout{.channel = wanted,
                          .current = share->first,
                          .previous = offering[0] == share->first ? offering[1] : offering[0],
                          .percent = share->second};
  if (!m_snapshot || !m_snapshot->rollouts.is_object()) return rollout;
  // The snapshot's state can steer the share between publications of the targets. One written for
  // another version is ignored, so what is left from an earlier release does not touch this one.
  const auto state = m_snapshot->rollouts.find(target + "/" + wanted);
  if (state == m_snapshot->rollouts.end() || !state->is_object() ||
      state->value("version", "") != rollout.current) {
    return rollout;
  }
  const auto percent = state->find("percent");
  const auto paused = state->find("paused");
  // The state may lower the signed share but not raise it: with 25 signed, 10 is taken, while 40
  // pauses the rollout. Missing or mistyped fields pause it as well, rather than fall back to the
  // signed share.
  if (percent == state->end() || !percent->is_number_integer() || percent->get<int>() < 0 ||
      percent->get<int>() > rollout.percent || paused == state->end() || !paused->is_boolean()) {
    log::warn(
        "The signed rollout state widens what the publisher signed; no install gets the release "
        "now")
        .str("target", target)
        .str("channel", wanted)
        .num("signedShare", rollout.percent);
    rollout.paused = true;
    return rollout;
  }
  rollout.percent = percent->get<int>();
  rollout.paused = paused->get<bool>();
  return rollout;
}

// Accepts a manifest when its hash and length are those of a release offered on the channel now.
// Being signed is not enough: an older release still named in the targets is refused, with a
// message of its own.
Result<void> ReleaseTrust::checkOffered(const std::string& target, const std::string& channel,
                                       std::string_view manifest_text) const {
  std::lock_guard lock(m_mutex);
  if (!m_targets) return fail(refused("no signed release information has been fetched yet"));
  const std::string prefix = target + "/";
  const std::string digest = sha256Hex(manifest_text);
  const std::string wanted = channel.empty() ? "live" : channel;
  // Releases signed with the channels that offer them; a repository that marks only the latest
  // (as before channels) offers that one on live.
  bool any_channels = false;
  bool channel_known = false;
  // A pass of its own, because the rule and the channel that apply depend on all of the target's
  // releases and must be known before one is judged.
  for (const auto& [name, file] : m_targets->targets) {
    if (!name.starts_with(prefix) || !name.ends_with("/version.json")) continue;
    if (customField(file, "channels")) any_channels = true;
    if (offers(file, wanted)) channel_known = true;
  }
  // The service serves live for a channel the target does not have.
  const std::string on = channel_known ? wanted : "live";
  std::vector<const tuf::TargetFile*> offered_now;
  const tuf::TargetFile* sent = nullptr;
  for (const auto& [name, file] : m_targets->targets) {
    if (!name.starts_with(prefix) || !name.ends_with("/version.json")) continue;
    const auto* flag = customField(file, "latest");
    // Once one release of the target has a channels field, the latest flags of all its releases
    // are ignored.
    const bool is_offered = any_channels ? offers(file, on) : flag && flag->is_boolean() && flag->get<bool>();
    if (is_offered) offered_now.push_back(&file);
    // Looked for among all releases, offered or not, so that the errors below can tell an outdated
    // release from an unknown one.
    if (file.sha256 == digest && file.length == static_cast<std::int64_t>(manifest_text.size())) sent = &file;
  }
  const auto version = [](const tuf::TargetFile* f) {
    const auto* v = customField(*f, "version");
    return v && v->is_string() ? v->get<std::string>() : std::string("?");
  };
  if (offered_now.empty()) return fail(refused("the signed release information offers no release of " + target));
  // Compares addresses, which works because both sides point into the same targets. A null sent
  // matches none of them and falls through to the last error.
  if (std::find(offered_now.begin(), offered_now.end(), sent) != offered_now.end()) return {};
  if (sent) {
    std::string now_text;
    for (const auto* f : offered_now) now_text += (now_text.empty() ? "" : " or ") + version(f);
    return fail(refused("the service offered release " + version(sent) + " of " + target +
                        ", which the signed release information no longer offers on " + on + " (it offers " +
                        now_text + ")"));
  }
  return fail(refused("the service offered a release of " + target +
                      " that the signed release information does not name (it may have been tampered with)"));
}

// False also while no targets are held, so it does not tell the two cases apart.
bool ReleaseTrust::namesChunkIndex(const std::string& blob_sha256) const {
  std::lock_guard lock(m_mutex);
  return m_targets && m_targets->targets.contains(tuf::chunkIndexTargetName(blob_sha256));
}

// One entry that is not a web address voids the whole list, so a caller never gets part of it. An
// empty list is an answer of its own: it gives an empty vector, not nothing.
std::optional<std::vector<std::string>> ReleaseTrust::contentHosts(const std::string& target,
                                                                   const std::string& version) const {
  std::lock_guard lock(m_mutex);
  if (!m_targets) return std::nullopt;
  auto entry = m_targets->targets.find(tuf::manifestTargetName(target, version));
  if (entry == m_targets->targets.end() || !entry->second.custom.is_object()) return std::nullopt;
  const auto listed = entry->second.custom.find("content_hosts");
  if (listed == entry->second.custom.end() || !listed->is_array()) return std::nullopt;
  std::vector<std::string> hosts;
  for (const auto& host : *listed) {
    if (!host.is_string()) return std::nullopt;
    const auto& url = host.get_ref<const std::string&>();
    if (!isWebAddress(url)) return std::nullopt;
    hosts.push_back(url);
  }
  return hosts;
}

// Takes no lock here, as checkTarget locks the mutex itself.
Result<void> ReleaseTrust::checkChunkIndex(const std::string& blob_sha256, std::string_view index) const {
  return checkTarget(tuf::chunkIndexTargetName(blob_sha256), index);
}

}  // namespace orvo
