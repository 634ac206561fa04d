/*
 * Keeps a folder of signed metadata that launchers follow from timestamp.json to a numbered
 * snapshot and on to a numbered targets file. A publish writes in the opposite order: target
 * files, targets, snapshot, then the caller's commit, and the timestamp last, so nothing staged
 * counts as current before the timestamp names it. Two views of the folder matter: `current`
 * follows the timestamp, while `latestVersion` looks at the file names and also sees what is only
 * staged. The public writing methods take the folder lock and hold it to their end; the helpers
 * they share (stageReleases, resignSnapshot, writeSnapshot, writeTimestamp) rely on that and take
 * none. The root stands apart, since its highest numbered file is the current one.
 */
#include "service/tuf_repository.h"

#include <algorithm>
#include <charconv>

#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/sha256.h"
#include "service/folder_lock.h"
#include "service/release_store.h"

namespace orvo::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tuf::SigningKey;

// The roles whose numbered metadata files fileFor hands out.
constexpr const char* kRoles[] = {"root", "targets", "snapshot", "timestamp"};

// Writers (publish, rotation, the hourly re-signing of every instance) take turns.
Result<FolderLock> lockRepository(const fs::path& dir) {
  // The lock file lies in the data folder itself, so the folder has to exist first; init creates
  // it before it calls this. The caller keeps the result in a local variable until its last write
  // is done.
  return FolderLock::take(dir / "lock", FolderLock::Mode::Exclusive);
}

// A read error gets the file's path put before it, while a parse error goes up as readEnvelope
// gives it.
Result<tuf::Envelope> readRole(const fs::path& file, std::string_view role) {
  auto text = platform::readFile(file);
  if (!text) return fail(wrap("cannot read " + pathText(file) + ": ", text.error()));
  return tuf::readEnvelope(*text, role);
}

// The parent is made first because a target's stored name may lie in folders that are not there
// yet. The atomic write matters most for timestamp.json, which is replaced in place: a reader that
// takes no lock finds the old text or the new one, not a part.
Result<void> write(const fs::path& file, std::string_view text) {
  if (auto made = platform::makeDirectories(file.parent_path(), 0755); !made) return made;
  return platform::writeFileAtomic(file, text, 0644);
}

// The first file that does not load ends it. An empty list gives an empty vector, which rotateRoot
// takes as "keep the present root keys".
Result<std::vector<SigningKey>> loadKeys(const std::vector<fs::path>& files) {
  std::vector<SigningKey> keys;
  for (const auto& f : files) {
    auto k = SigningKey::load(f);
    if (!k) return fail(k.error());
    keys.push_back(std::move(*k));
  }
  return keys;
}

// The pointers lead into `keys`, so that vector must outlive them and must not grow afterwards.
// This is why rotateRoot adds its generated keys before it collects the signers.
std::vector<const SigningKey*> pointers(const std::vector<SigningKey>& keys) {
  std::vector<const SigningKey*> out;
  for (const auto& k : keys) out.push_back(&k);
  return out;
}

// The new keys, each written to `out` as <prefix>-<i>.key (or <prefix>.key for one).
Result<std::vector<SigningKey>> generateInto(const fs::path& out, const std::string& prefix, int count,
                                             std::vector<fs::path>& written) {
  std::vector<SigningKey> keys;
  for (int i = 1; i <= count; ++i) {
    auto k = SigningKey::generate();
    if (!k) return fail(k.error());
    // Numbers count from 1: the prefix "root-v3" with a count of 2 gives root-v3-1.key and
    // root-v3-2.key.
    const fs::path file = out / (prefix + "-" + std::to_string(i) + ".key");
    if (auto saved = k->save(file); !saved) return fail(saved.error());
    // Recorded once the save has worked, so `written` names files that are on disk even when a
    // later round fails.
    written.push_back(file);
    keys.push_back(std::move(*k));
  }
  return keys;
}

// Writes each target file of the release under its consistent-snapshot name, as `targets` names it.
Result<void> writeTargetFiles(const tuf::Targets& targets, const SignedRelease& release, const fs::path& dir) {
  // A name the targets do not list is skipped without an error. That happens in publishSigned,
  // where the publisher may have left out a chunk index; the stored name comes from the entry, so
  // without one there is no name to write to.
  const auto put = [&](const std::string& name, const std::string& content) -> Result<void> {
    auto file = targets.targets.find(name);
    if (file == targets.targets.end()) return {};
    return write(dir / "targets" / file->second.storedName(name), content);
  };
  if (auto r = put(tuf::manifestTargetName(release.target, release.version), release.manifest_text); !r) return r;
  for (const auto& [blob, index] : release.chunk_indexes) {
    if (index.empty()) continue;
    if (auto r = put(tuf::chunkIndexTargetName(blob), index); !r) return r;
  }
  return {};
}

// The entries have to be in `targets` before the files are written, because writeTargetFiles looks
// up each stored name there.
Result<void> addTargets(tuf::Targets& targets, const SignedRelease& release, const fs::path& dir) {
  applyRelease(targets, release);
  return writeTargetFiles(targets, release, dir);
}

}  // namespace

// Works in memory only: drops entries that are gone, adds the manifest, sets anew what the
// releases of this target are offered on, then adds the chunk indexes. publishSigned runs it as
// well to work out what a publisher should have signed, so a change here also changes which signed
// targets are accepted. `targets.version` must hold the new number before the call, as it goes
// into "published".
void applyRelease(tuf::Targets& targets, const SignedRelease& release) {
  std::erase_if(targets.targets, [&](const auto& entry) {
    const nlohmann::json& custom = entry.second.custom;
    if (!custom.is_object()) return false;
    // A release entry is judged by its target and version, a chunk index by its blob. A callback
    // that is not set removes nothing, and an entry whose custom data has none of these fields
    // stays.
    if (release.still_published && custom.contains("target") && custom.contains("version") &&
        custom["target"].is_string() && custom["version"].is_string()) {
      return !release.still_published(custom["target"].get<std::string>(), custom["version"].get<std::string>());
    }
    if (release.still_stored && custom.contains("blob") && custom["blob"].is_string()) {
      return !release.still_stored(custom["blob"].get<std::string>());
    }
    return false;
  });
  const auto put = [&](const std::string& name, const std::string& content, json custom) {
    targets.targets[name] = {static_cast<std::int64_t>(content.size()), sha256Hex(content), std::move(custom)};
  };
  const std::string manifest_name = tuf::manifestTargetName(release.target, release.version);
  // The same manifest text leaves the entry as it is, with its "published" number. A release first
  // signed in targets version 7 and applied again unchanged in version 9 still says 7; a different
  // text replaces the entry and says 9.
  if (auto known = targets.targets.find(manifest_name);
      known == targets.targets.end() || known->second.sha256 != sha256Hex(release.manifest_text)) {
    json custom = {{"target", release.target}, {"version", release.version}, {"published", targets.version}};
    if (!release.content_hosts.empty()) custom["content_hosts"] = release.content_hosts;
    put(manifest_name, release.manifest_text, std::move(custom));
  }
  // Goes over every release of this target, not just the new one, since a new release can take
  // "latest" or a channel from an older one.
  for (auto& [name, file] : targets.targets) {
    if (!file.custom.is_object() || file.custom.value("target", "") != release.target) continue;
    const std::string version = file.custom.value("version", "");
    // Without channel data only "latest" is set, to the release at hand; "channels" and "rollouts"
    // of the entries stay as they were.
    if (release.channels.empty()) {
      file.custom["latest"] = version == release.version;
      continue;
    }
    auto offering = release.channels.find(version);
    // A version that `channels` does not name gets an empty list, not a missing field. With
    // channels for 1.2 and 1.3 and latest 1.2, an older entry 1.1 ends up with [] and latest
    // false.
    file.custom["channels"] = offering == release.channels.end() ? json::array() : json(offering->second);
    file.custom["latest"] = version == release.latest;
    if (auto share = release.shares.find(version); share != release.shares.end()) {
      file.custom["rollouts"] = share->second;
    } else {
      // The entry was carried over from the previous targets, so a share that has ended must be
      // taken out or it would be signed again.
      file.custom.erase("rollouts");
    }
  }
  // Comes after the removal above, so an index that this release brings along is listed even if
  // its old entry was just dropped.
  for (const auto& [blob, index] : release.chunk_indexes) {
    if (index.empty()) continue;
    put(tuf::chunkIndexTargetName(blob), index, {{"blob", blob}});
  }
}

// Looks for version 1 and not the newest: rotateRoot adds higher numbers beside it and leaves this
// file in place.
bool TufRepository::initialised() const { return fs::exists(metadata() / "1.root.json"); }

// Gives 0 when the folder cannot be read or holds no file of the role. Staged files count too,
// which keeps a new version from taking the number of a file already written.
std::int64_t TufRepository::latestVersion(std::string_view role) const {
  std::int64_t best = 0;
  std::error_code ec;
  const std::string suffix = "." + std::string(role) + ".json";
  for (const auto& entry : fs::directory_iterator(metadata(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    std::int64_t n = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size() - suffix.size(), n);
    // The number must fill the whole part before the suffix: "12.targets.json" counts as 12, while
    // "12a.targets.json" stops at the "a" and is passed over, as is a number too large for 64
    // bits.
    if (err == std::errc() && end == name.data() + name.size() - suffix.size()) best = std::max(best, n);
  }
  return best;
}

// No file names the current root, so the highest number on disk is taken. A root therefore counts
// from the moment rotateRoot has written it.
Result<tuf::Root> TufRepository::currentRoot() const {
  const auto n = latestVersion("root");
  if (n == 0) return fail("this data folder has no signed metadata: run \"tuf init\" first", ErrorKind::NotFound);
  auto e = readRole(metadata() / (std::to_string(n) + ".root.json"), "root");
  if (!e) return fail(e.error());
  return tuf::Root::fromEnvelope(*e);
}

// What the timestamp leads to, not the newest files. If it names snapshot 5 and a publish has
// staged snapshot 6, this reads 5 and the targets that 5 names. Any role other than "snapshot"
// gets the targets.
Result<tuf::Envelope> TufRepository::current(std::string_view role) const {
  auto ts = readRole(metadata() / "timestamp.json", "timestamp");
  if (!ts) return fail(ts.error());
  auto timestamp = tuf::Timestamp::fromEnvelope(*ts);
  if (!timestamp) return fail(timestamp.error());
  auto snap = readRole(metadata() / (std::to_string(timestamp->snapshot.version) + ".snapshot.json"), "snapshot");
  if (!snap || role == "snapshot") return snap;
  auto snapshot = tuf::Snapshot::fromEnvelope(*snap);
  if (!snapshot) return fail(snapshot.error());
  return readRole(metadata() / (std::to_string(snapshot->meta.at("targets.json").version) + ".targets.json"),
                  "targets");
}

// Read from disk at each signing, so a key that rotateRoot has replaced is used from the next
// signature on.
Result<SigningKey> TufRepository::onlineKey(std::string_view role) const {
  return SigningKey::load(m_dir / "online" / (std::string(role) + ".key"));
}

Result<std::vector<fs::path>> TufRepository::init(const InitOptions& o) {
  if (initialised()) return fail("this data folder already has signed metadata", ErrorKind::AlreadyExists);
  if (o.keys < 1 || o.threshold < 1 || o.threshold > o.keys) {
    return fail("--threshold must be between 1 and the number of --keys", ErrorKind::Invalid);
  }
  // Made before the lock is taken, because the lock file lies in `m_dir`. The folder with the
  // online keys is open to its owner alone, the others are readable by all.
  for (const fs::path& d : {m_dir, metadata(), m_dir / "online", m_dir / "targets"}) {
    if (auto made = platform::makeDirectories(d, d == m_dir / "online" ? 0700 : 0755); !made) return fail(made.error());
  }
  if (auto made = platform::makeDirectories(o.keys_out, 0700); !made) return fail(made.error());
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());

  // Two kinds of keys part ways here: the root and targets keys go to `keys_out`, for whoever
  // signs roots and releases, while the snapshot and timestamp keys stay in the data folder, where
  // the service needs them to re-sign.
  std::vector<fs::path> written;
  auto root_keys = generateInto(o.keys_out, "root", o.keys, written);
  if (!root_keys) return fail(root_keys.error());
  auto targets_key = SigningKey::generate();
  if (!targets_key) return fail(targets_key.error());
  if (auto saved = targets_key->save(o.keys_out / "targets.key"); !saved) return fail(saved.error());
  written.push_back(o.keys_out / "targets.key");
  tuf::Root root{.version = 1, .expires = o.now + o.validity.root};
  root.roles["root"] = {.threshold = o.threshold};
  for (const auto& k : *root_keys) {
    root.keys.emplace(k.id(), k.publicKey());
    root.roles["root"].keyids.push_back(k.id());
  }
  root.keys.emplace(targets_key->id(), targets_key->publicKey());
  // The key ids, then the threshold: one signature is enough for targets, and below for snapshot
  // and timestamp. Only the root takes the threshold from the options.
  root.roles["targets"] = {{targets_key->id()}, 1};
  for (const char* role : {"snapshot", "timestamp"}) {
    auto k = SigningKey::generate();
    if (!k) return fail(k.error());
    if (auto saved = k->save(m_dir / "online" / (std::string(role) + ".key")); !saved) return fail(saved.error());
    root.keys.emplace(k->id(), k->publicKey());
    root.roles[role] = {{k->id()}, 1};
  }
  // Signed by all the root keys, even when the threshold asks for fewer. The text is made here, so
  // a signing error shows before any metadata is written, but it is kept in memory until the end.
  auto root_text = tuf::writeEnvelope(root.toSigned(), pointers(*root_keys));
  if (!root_text) return fail(root_text.error());

  tuf::Targets targets{.version = 1, .expires = o.now + o.validity.targets};
  for (const auto& release : o.releases) {
    if (auto added = addTargets(targets, release, m_dir); !added) return fail(added.error());
  }
  auto targets_text = tuf::writeEnvelope(targets.toSigned(), {&*targets_key});
  if (!targets_text) return fail(targets_text.error());
  if (auto w = write(metadata() / "1.targets.json", *targets_text); !w) return fail(w.error());
  // The snapshot goes before the timestamp, which looks for the newest snapshot file and takes its
  // length and hash.
  if (auto w = writeSnapshot(targets, *targets_text, o.now, o.validity); !w) return fail(w.error());
  if (auto w = writeTimestamp(o.now, o.validity); !w) return fail(w.error());
  // Last: the root is what makes the folder count as initialised.
  if (auto w = write(metadata() / "1.root.json", *root_text); !w) return fail(w.error());
  // Lists the root and targets key files. The two online keys are not among them, as they have
  // their place in the data folder.
  return written;
}

// Starts from the rollouts of the current snapshot, drops those whose key begins with "<target>/"
// and lays the given ones on top. With app/stable, app/beta and tool/stable present, target "app"
// and a new app/stable, the result has the new app/stable and the old tool/stable, and app/beta is
// gone. Without a readable snapshot, as during init, it starts from an empty object. The result is
// never null, which writeSnapshot depends on.
json TufRepository::mergedRollouts(const std::string& target, const json& rollouts) const {
  json out = json::object();
  if (auto env = current("snapshot")) {
    if (auto snapshot = tuf::Snapshot::fromEnvelope(*env);
        snapshot && snapshot->rollouts.is_object()) {
      out = snapshot->rollouts;
    }
  }
  const std::string prefix = target + "/";
  // The erase already gives the next element, so the iterator moves on in one of the two branches
  // and not in the loop head.
  for (auto it = out.begin(); it != out.end();)
    it = it.key().starts_with(prefix) ? out.erase(it) : std::next(it);
  if (rollouts.is_object()) out.update(rollouts);
  return out;
}

// `targets_text` must be exactly the text in the targets file, since its length and hash go into
// the snapshot. A null `rollouts` carries the present state on; anything else replaces it whole,
// so a caller that changes one target passes the result of mergedRollouts.
Result<void> TufRepository::writeSnapshot(const tuf::Targets& targets,
                                          const std::string& targets_text, tuf::Time now,
                                          const Validity& validity, const json& rollouts) {
  auto key = onlineKey("snapshot");
  if (!key) return fail(key.error());
  // Counted from the newest file on disk, staged or not, so that no snapshot already written is
  // overwritten.
  tuf::Snapshot snapshot{.version = nextVersion(latestVersion("snapshot")),
                         .expires = now + validity.snapshot};
  snapshot.meta["targets.json"] = {targets.version, static_cast<std::int64_t>(targets_text.size()),
                                   sha256Hex(targets_text)};
  // The live rollout state goes on from snapshot to snapshot until a change of it is signed.
  snapshot.rollouts = rollouts.is_null() ? mergedRollouts("", nullptr) : rollouts;
  auto text = tuf::writeEnvelope(snapshot.toSigned(), {&*key});
  if (!text) return fail(text.error());
  return write(metadata() / (std::to_string(snapshot.version) + ".snapshot.json"), *text);
}

// Signs a new snapshot for the same targets version, which needs the online key only.
Result<void> TufRepository::resignSnapshot(tuf::Time now, const Validity& validity,
                                           const json& rollouts) {
  auto targets_env = current("targets");
  if (!targets_env) return fail(targets_env.error());
  auto targets = tuf::Targets::fromEnvelope(*targets_env);
  // The file's own text is read again because the snapshot must carry the hash of those bytes, and
  // writing the parsed form anew could give other bytes.
  auto targets_text = platform::readFile(metadata() / (std::to_string(targets_env->version) + ".targets.json"));
  if (!targets || !targets_text) return fail("cannot read the current targets metadata");
  return writeSnapshot(*targets, *targets_text, now, validity, rollouts);
}

// Names the newest snapshot file: after a publish, the one it staged.
Result<void> TufRepository::writeTimestamp(tuf::Time now, const Validity& validity) {
  auto key = onlineKey("timestamp");
  if (!key) return fail(key.error());
  const auto version = latestVersion("snapshot");
  const fs::path snapshot_file = metadata() / (std::to_string(version) + ".snapshot.json");
  auto snapshot_text = platform::readFile(snapshot_file);
  if (!snapshot_text) return fail(wrap("cannot read " + pathText(snapshot_file) + ": ", snapshot_text.error()));
  // This file has no number in its name, so the count goes on from the version inside the old one.
  // During init there is none, and the count starts from 0.
  std::int64_t next = nextVersion(0);
  if (auto old = readRole(metadata() / "timestamp.json", "timestamp"))
    next = nextVersion(old->version);
  tuf::Timestamp timestamp{next, now + validity.timestamp,
                           {version, static_cast<std::int64_t>(snapshot_text->size()), sha256Hex(*snapshot_text)}};
  auto text = tuf::writeEnvelope(timestamp.toSigned(), {&*key});
  if (!text) return fail(text.error());
  return write(metadata() / "timestamp.json", *text);
}

// Writes target files, targets and snapshot but leaves the timestamp alone, so the caller decides
// when they become current. The content comes from the current targets, the number from the newest
// file: with 7 current and 8 left by an unfinished publish, it builds on the entries of 7 and
// numbers from nextVersion(8).
Result<void> TufRepository::stageReleases(const SigningKey& targets_key,
                                          const std::vector<SignedRelease>& releases, tuf::Time now,
                                          const Validity& validity, const json& rollouts) {
  auto root = currentRoot();
  if (!root) return fail(root.error());
  const auto& allowed = root->roles["targets"].keyids;
  // Checked before anything is written, since targets signed with another key would not hold
  // against the root. The root is read from disk, so a rotation must write its new root before it
  // calls this.
  if (std::find(allowed.begin(), allowed.end(), targets_key.id()) == allowed.end()) {
    return fail("the targets key given is not the one the root metadata trusts for releases", ErrorKind::Invalid);
  }
  auto old = current("targets");
  if (!old) return fail(old.error());
  auto targets = tuf::Targets::fromEnvelope(*old);
  if (!targets) return fail(targets.error());
  // Set ahead of the loop, because applyRelease writes this number into new manifest entries.
  targets->version = nextVersion(latestVersion("targets"));
  targets->expires = now + validity.targets;
  // An empty list is a use of its own: rotateRoot and recover pass one to sign the present entries
  // again under a new version.
  for (const auto& release : releases) {
    if (auto added = addTargets(*targets, release, m_dir); !added) return added;
  }
  auto text = tuf::writeEnvelope(targets->toSigned(), {&targets_key});
  if (!text) return fail(text.error());
  if (auto w = write(metadata() / (std::to_string(targets->version) + ".targets.json"), *text); !w) return w;
  return writeSnapshot(*targets, *text, now, validity, rollouts);
}

Result<void> TufRepository::publishRelease(const SigningKey& targets_key, const SignedRelease& release,
                                           const std::function<Result<void>()>& commit, tuf::Time now,
                                           const Validity& validity) {
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  if (auto staged = stageReleases(targets_key, {release}, now, validity); !staged) return staged;
  // Runs under the lock, between staging and timestamp. If it fails, the staged files stay on
  // disk, but the timestamp still names the old snapshot and `current` still gives the old
  // release.
  if (auto committed = commit(); !committed) return committed;
  return writeTimestamp(now, validity);
}

// For targets signed elsewhere. The service has no key to correct them, so version, expiry and
// content must already fit the present state, and all checks come before the first write.
Result<void> TufRepository::publishSigned(const std::string& targets_text, const SignedRelease& release,
                                          const std::function<Result<void>()>& commit, tuf::Time now,
                                          const Validity& validity) {
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  auto root = currentRoot();
  if (!root) return fail(root.error());
  auto envelope = tuf::readEnvelope(targets_text, "targets");
  if (!envelope) return fail(wrap("the signed targets are not readable: ", envelope.error()));
  if (auto r = root->verify("targets", *envelope); !r) {
    return fail("the signed targets are not the publisher's: " + r.error().text(), ErrorKind::Invalid);
  }
  auto given = tuf::Targets::fromEnvelope(*envelope);
  if (!given) return fail(given.error());
  // Exactly one above the newest file: with 8 on disk the publisher must have signed 9. A signed 8
  // was built on 7 and would drop what 8 added.
  const std::int64_t next = latestVersion("targets") + 1;
  if (given->version != next) {
    return fail("the signed targets are version " + std::to_string(given->version) + ", not " +
                    std::to_string(next) + ": another release came out meanwhile; push again",
                ErrorKind::Invalid);
  }
  if (given->expires <= now) return fail("the signed targets have expired", ErrorKind::Invalid);
  // What this service would sign for the release must be what the publisher signed: its
  // manifest, its chunk indexes and what each of its target's releases is offered on.
  auto old = current("targets");
  if (!old) return fail(old.error());
  auto expected = tuf::Targets::fromEnvelope(*old);
  if (!expected) return fail(expected.error());
  expected->version = next;
  // With the callbacks cleared, the expected set keeps entries that a clean-up would drop. The
  // loop below then allows the publisher to have left them out, instead of requiring the same
  // clean-up result on both sides.
  SignedRelease unpruned = release;
  unpruned.still_published = nullptr;
  unpruned.still_stored = nullptr;
  applyRelease(*expected, unpruned);
  for (const auto& [name, file] : expected->targets) {
    // Compares what this publish touches: the new manifest, the other releases of the same target,
    // whose channels may have moved, and the chunk indexes it brings.
    const bool ours = name == tuf::manifestTargetName(release.target, release.version) ||
                      (file.custom.is_object() && file.custom.value("target", "") == release.target) ||
                      std::any_of(release.chunk_indexes.begin(), release.chunk_indexes.end(),
                                  [&](const auto& c) { return name == tuf::chunkIndexTargetName(c.first); });
    if (!ours) continue;
    auto signed_file = given->targets.find(name);
    // Leaving out is allowed for older releases and chunk indexes, but not for the manifest being
    // published, which falls through to the error below.
    const bool kept_out = signed_file == given->targets.end() && name != tuf::manifestTargetName(release.target, release.version);
    if (kept_out) continue;  // the publisher may leave out what the clean-up removed
    // A field that is missing reads as null, so two entries without channels are equal, but a
    // missing field and an empty list are not: a release offered nowhere has to be signed with [].
    if (signed_file == given->targets.end() || signed_file->second.length != file.length ||
        signed_file->second.sha256 != file.sha256 ||
        signed_file->second.custom.value("channels", json()) !=
            file.custom.value("channels", json()) ||
        signed_file->second.custom.value("rollouts", json()) !=
            file.custom.value("rollouts", json())) {
      return fail("the signed targets differ from this release for " + name +
                      " (the channels may have changed meanwhile; push again)",
                  ErrorKind::Invalid);
    }
  }
  if (auto w = writeTargetFiles(*given, release, m_dir); !w) return w;
  // Written as received. The publisher's signature belongs to this text, and the snapshot below
  // takes its hash from the same string.
  if (auto w = write(metadata() / (std::to_string(next) + ".targets.json"), targets_text); !w) return w;
  if (auto w = writeSnapshot(*given, targets_text, now, validity); !w) return w;
  if (auto committed = commit(); !committed) return committed;
  return writeTimestamp(now, validity);
}

Result<tuf::Targets> TufRepository::currentTargets() const {
  auto e = current("targets");
  if (!e) return fail(e.error());
  return tuf::Targets::fromEnvelope(*e);
}

// A folder that is not initialised gives an empty map and no error. Snapshot and targets are those
// the timestamp leads to, so a staged file does not hide that the current one is about to expire.
Result<std::map<std::string, tuf::Time>> TufRepository::expiries() const {
  std::map<std::string, tuf::Time> out;
  if (!initialised()) return out;
  auto root = currentRoot();
  if (!root) return fail(root.error());
  out["root"] = root->expires;
  auto ts = readRole(metadata() / "timestamp.json", "timestamp");
  if (!ts) return fail(ts.error());
  out["timestamp"] = ts->expires;
  for (const char* role : {"snapshot", "targets"}) {
    auto e = current(role);
    if (!e) return fail(e.error());
    out[role] = e->expires;
  }
  return out;
}

Result<void> TufRepository::publishOffers(const SigningKey& targets_key,
                                          const std::vector<SignedRelease>& releases,
                                          const std::function<Result<void>()>& commit,
                                          tuf::Time now, const json& rollouts,
                                          const Validity& validity) {
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  // Only the first release's target has its old rollouts dropped. For another target in the list,
  // given keys would be replaced but old ones would not go away.
  const json merged =
      mergedRollouts(releases.empty() ? std::string() : releases.front().target, rollouts);
  if (auto staged = stageReleases(targets_key, releases, now, validity, merged); !staged)
    return staged;
  if (auto committed = commit(); !committed) return committed;
  return writeTimestamp(now, validity);
}

// Rollout state lives in the snapshot, so this change is signed with the online keys and the
// targets keep their version; no publisher's key is needed.
Result<void> TufRepository::publishRollouts(const std::string& target, const json& rollouts,
                                            const std::function<Result<void>()>& commit,
                                            tuf::Time now, const Validity& validity) {
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  if (auto w = resignSnapshot(now, validity, mergedRollouts(target, rollouts)); !w) return w;
  if (auto committed = commit(); !committed) return committed;
  return writeTimestamp(now, validity);
}

// Version, then channel, then share, read from the release entries in the targets and not from the
// snapshot's rollouts. An entry 1.3 with {"stable": 25} gives 25 under "1.3" and "stable"; a
// release without shares does not appear, and a share that is no integer is skipped.
Result<std::map<std::string, std::map<std::string, int>>> TufRepository::signedShares(
    const std::string& target) const {
  auto targets = currentTargets();
  if (!targets) return fail(targets.error());
  std::map<std::string, std::map<std::string, int>> out;
  for (const auto& [name, file] : targets->targets) {
    if (!file.custom.is_object() || file.custom.value("target", "") != target) continue;
    const auto it = file.custom.find("rollouts");
    if (it == file.custom.end() || !it->is_object()) continue;
    for (const auto& [channel, share] : it->items()) {
      if (share.is_number_integer())
        out[file.custom.value("version", "")][channel] = share.get<int>();
    }
  }
  return out;
}

// Builds the next root in memory, signs it with old and new keys and checks it against both roots
// before the online keys or the metadata change. New root and targets keys are saved to `keys_out`
// before that, so they can be there even when the rotation is refused.
Result<std::int64_t> TufRepository::rotateRoot(const RotateOptions& o) {
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  auto root = currentRoot();
  if (!root) return fail(root.error());
  auto old_keys = loadKeys(o.old_keys);
  if (!old_keys) return fail(old_keys.error());
  auto new_keys = loadKeys(o.new_keys);
  if (!new_keys) return fail(new_keys.error());
  std::vector<fs::path> written;
  if (o.generate > 0) {
    if (auto made = platform::makeDirectories(o.keys_out, 0700); !made) return fail(made.error());
    // Named after the version to come: from root version 2 the files are root-v3-1.key and so on.
    // They join the loaded keys, so both kinds can be mixed.
    auto made = generateInto(o.keys_out, "root-v" + std::to_string(root->version + 1), o.generate, written);
    if (!made) return fail(made.error());
    for (auto& k : *made) new_keys->push_back(std::move(k));
  }

  tuf::Root next = *root;
  next.version = root->version + 1;
  next.expires = o.now + o.validity.root;
  // With no new keys the root keys stay, and the rotation just raises the version and moves the
  // expiry.
  if (!new_keys->empty()) {
    for (const auto& id : root->roles["root"].keyids) next.keys.erase(id);
    next.roles["root"].keyids.clear();
    for (const auto& k : *new_keys) {
      next.keys.emplace(k.id(), k.publicKey());
      next.roles["root"].keyids.push_back(k.id());
    }
  }
  if (o.threshold > 0) next.roles["root"].threshold = o.threshold;
  // Also catches a threshold carried over: if 3 signatures were needed and 2 new keys are given
  // without a new threshold, it stops here, as such a root could not be signed validly.
  if (next.roles["root"].threshold > static_cast<std::int64_t>(next.roles["root"].keyids.size())) {
    return fail("the threshold is larger than the number of root keys", ErrorKind::Invalid);
  }
  // New online keys replace the old ones only once the root that names them is written.
  std::vector<std::pair<std::string, SigningKey>> online;
  for (auto [role, wanted] : {std::pair{"timestamp", o.new_timestamp_key}, std::pair{"snapshot", o.new_snapshot_key}}) {
    if (!wanted) continue;
    auto k = SigningKey::generate();
    if (!k) return fail(k.error());
    for (const auto& id : next.roles[role].keyids) next.keys.erase(id);
    next.keys.emplace(k->id(), k->publicKey());
    next.roles[role] = {{k->id()}, 1};
    // Held in memory until the new root has passed its checks; a refused rotation leaves the keys
    // in use untouched.
    online.emplace_back(role, std::move(*k));
  }
  std::optional<SigningKey> targets_key;
  if (o.new_targets_key) {
    auto k = SigningKey::generate();
    if (!k) return fail(k.error());
    const fs::path file = o.keys_out / ("targets-v" + std::to_string(next.version) + ".key");
    if (auto made = platform::makeDirectories(o.keys_out, 0700); !made) return fail(made.error());
    // A key file already there is not overwritten.
    if (fs::exists(file)) return fail(pathText(file) + " exists already", ErrorKind::AlreadyExists);
    if (auto saved = k->save(file); !saved) return fail(saved.error());
    // The old key goes with the clean-up below, unless another role names it too.
    next.keys.emplace(k->id(), k->publicKey());
    next.roles["targets"] = {{k->id()}, 1};
    targets_key = std::move(*k);
  }
  // Keys still named by another role stay; those no role names go.
  for (auto it = next.keys.begin(); it != next.keys.end();) {
    bool used = false;
    for (const auto& [role, rk] : next.roles) used |= std::count(rk.keyids.begin(), rk.keyids.end(), it->first) > 0;
    it = used ? std::next(it) : next.keys.erase(it);
  }
  // Old keys sign so that whoever trusts the present root accepts the next one, new keys so that
  // the next root holds by its own rules.
  std::vector<const SigningKey*> signers = pointers(*old_keys);
  for (const auto& k : *new_keys) signers.push_back(&k);
  auto text = tuf::writeEnvelope(next.toSigned(), signers);
  if (!text) return fail(text.error());
  auto envelope = tuf::readEnvelope(*text, "root");
  if (!envelope) return fail(envelope.error());
  // The text is read back and must pass twice. If the present root needs 2 of 3 keys and one old
  // key was given, it fails here, however many new keys signed.
  if (auto ok = root->verify("root", *envelope); !ok) return fail(wrap("the current root's keys given are not enough: ", ok.error()));
  if (auto ok = next.verify("root", *envelope); !ok) return fail(wrap("the new root's keys given are not enough: ", ok.error()));
  for (const auto& [role, key] : online) {
    const fs::path file = m_dir / "online" / (role + ".key");
    const fs::path fresh = m_dir / "online" / (role + ".key.new");
    std::error_code ec;
    // Removes what a broken-off run may have left; a missing file is no problem, so the result is
    // not looked at. Saving beside the old key and renaming means the .key file is either the old
    // key or the whole new one.
    fs::remove(fresh, ec);
    if (auto saved = key.save(fresh); !saved) return fail(saved.error());
    fs::rename(fresh, file, ec);
    if (ec) return fail("cannot replace " + pathText(file) + ": " + ec.message(), ErrorKind::Io);
  }
  if (auto w = write(metadata() / (std::to_string(next.version) + ".root.json"), *text); !w) return fail(w.error());
  // A launcher that takes the new root checks the targets against its key next: they are signed
  // with the new key before the timestamp names them.
  if (targets_key) {
    // Writes a snapshot as well, signed with whatever snapshot key is now in place, so this branch
    // covers new online keys too and returns without the steps below.
    if (auto w = stageReleases(*targets_key, {}, o.now, o.validity, mergedRollouts("", nullptr));
        !w) {
      return fail(w.error());
    }
    if (auto w = writeTimestamp(o.now, o.validity); !w) return fail(w.error());
    return next.version;
  }
  // What the new online keys sign must be there at once: launchers that fetch the new root
  // check the timestamp (and snapshot) against it next.
  if (o.new_snapshot_key) {
    if (auto w = resignSnapshot(o.now, o.validity); !w) return fail(w.error());
  }
  // Also needed when only the snapshot key is new: the snapshot just re-signed is a new file, and
  // the timestamp has to name it.
  if (!online.empty()) {
    if (auto w = writeTimestamp(o.now, o.validity); !w) return fail(w.error());
  }
  return next.version;
}

Result<std::int64_t> TufRepository::recover(tuf::Time now, const SigningKey* targets_key,
                                            const Validity& validity) {
  if (!initialised())
    return fail("this data folder has no signed metadata: run \"tuf init\" first",
                ErrorKind::NotFound);
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  // Taken from the clock and not from `now`, in milliseconds: 1,700,000,000 seconds after the
  // epoch give 1700000000000. Those thirteen digits fit the 18 that fileFor takes in a file name.
  m_version_floor =
      std::chrono::duration_cast<std::chrono::milliseconds>(tuf::Clock::now().time_since_epoch())
          .count();
  Result<void> signed_anew =
      targets_key ? stageReleases(*targets_key, {}, now, validity, mergedRollouts("", nullptr))
                  : resignSnapshot(now, validity);
  if (signed_anew) signed_anew = writeTimestamp(now, validity);
  // Put back before the error is looked at, so a failed run does not leave the floor set for later
  // signings by this object.
  m_version_floor = 0;
  if (!signed_anew) return fail(signed_anew.error());
  auto timestamp = readRole(metadata() / "timestamp.json", "timestamp");
  if (!timestamp) return fail(timestamp.error());
  return timestamp->version;
}

// True when a new timestamp was written, false when none was due. The file is read after the lock
// is taken: an instance that waited while another one re-signed sees the fresh file and does
// nothing.
Result<bool> TufRepository::refreshOnline(tuf::Time now, std::chrono::seconds every, const Validity& validity) {
  if (!initialised()) return false;
  auto lock = lockRepository(m_dir);
  if (!lock) return fail(lock.error());
  auto ts = readRole(metadata() / "timestamp.json", "timestamp");
  if (!ts) return fail(ts.error());
  // Its age from when the file was written (whoever signed it: an instance, publish, a rotation),
  // and re-signed early when it would expire before the next look.
  std::error_code ec;
  const auto written = fs::last_write_time(metadata() / "timestamp.json", ec);
  // If the file's time cannot be read, the age counts as `every`, which makes it due.
  const auto age = ec ? every : now - std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  // With `every` at one hour, a file written 20 minutes ago that lasts another 30 hours is left
  // alone; with 50 minutes left it is re-signed, since it would run out before the next look.
  if (age < every && ts->expires - now > every) return false;
  // The snapshot the timestamp names, re-signed when a quarter of its validity is left.
  auto snap = current("snapshot");
  if (!snap) return fail(snap.error());
  // With a validity of 8 days, this begins when less than 2 days are left. The new snapshot is
  // numbered from the newest file, so the timestamp written at the end names it even when a staged
  // one lies there.
  if (snap->expires - now < validity.snapshot / 4) {
    if (auto w = resignSnapshot(now, validity); !w) return fail(w.error());
  } else if (latestVersion("snapshot") != snap->version) {
    // A publish staged a snapshot it has not finished: the timestamp goes on naming the current one.
    auto key = onlineKey("timestamp");
    if (!key) return fail(key.error());
    auto timestamp = tuf::Timestamp::fromEnvelope(*ts);
    if (!timestamp) return fail(timestamp.error());
    // Only version and expiry change, and the snapshot it names stays as read. writeTimestamp
    // would not do here, because it picks the newest file and so would make the staged release
    // current before its commit.
    timestamp->version += 1;
    timestamp->expires = now + validity.timestamp;
    auto text = tuf::writeEnvelope(timestamp->toSigned(), {&*key});
    if (!text) return fail(text.error());
    if (auto w = write(metadata() / "timestamp.json", *text); !w) return fail(w.error());
    return true;
  }
  if (auto w = writeTimestamp(now, validity); !w) return fail(w.error());
  return true;
}

// Turns a requested name into a path, or nothing when it has none of the accepted forms: the
// timestamp, a path under targets/, or a numbered role file. Whether the file exists is left to
// the caller. Names under online/ match no form.
std::optional<fs::path> TufRepository::fileFor(std::string_view name) const {
  if (name == "timestamp.json") return metadata() / "timestamp.json";
  if (name.starts_with("targets/")) {
    // Skips the 8 characters of "targets/". Each part between slashes is checked by itself, and
    // the path is given only at the last part, so "targets/" and a name ending in a slash give
    // nothing.
    std::string_view rest = name.substr(8);
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      if (!isSafeName(rest.substr(0, slash))) return std::nullopt;
      if (slash == std::string_view::npos) return m_dir / std::string(name);
      rest = rest.substr(slash + 1);
    }
    return std::nullopt;
  }
  for (const char* role : kRoles) {
    const std::string suffix = "." + std::string(role) + ".json";
    if (!name.ends_with(suffix) || name.size() == suffix.size()) continue;
    const std::string_view digits = name.substr(0, name.size() - suffix.size());
    // "12.root.json" leaves "12" and passes. Eighteen digits still fit a signed 64-bit number, the
    // type the versions have.
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return metadata() / std::string(name);
  }
  return std::nullopt;
}

// One sentence for each role that needs attention, in the order of the map's keys; an empty result
// means nothing is due.
std::vector<std::string> expiryWarnings(const std::map<std::string, tuf::Time>& expiries,
                                        tuf::Time now) {
  constexpr auto kSoon = std::chrono::days(30);
  const std::map<std::string, std::string> remedy = {
      {"root", "sign a new root with \"tuf rotate-root\" and the offline root keys"},
      {"targets", "a publish with --targets-key, the publisher's key, signs new targets"},
      {"snapshot", "the service re-signs it: is it running, and may it write the data folder?"},
      {"timestamp", "the service re-signs it: is it running, and may it write the data folder?"},
  };
  std::vector<std::string> out;
  for (const auto& [role, expires] : expiries) {
    const bool offline = role == "root" || role == "targets";
    // Root and targets need a person with an offline key, so they are reported from 30 days ahead.
    // The service renews the other two itself, so they are reported only once they have expired.
    if (expires > now + (offline ? kSoon : std::chrono::days(0))) continue;
    // Rounded down: 36 hours left read "in 1 day", 10 hours "in 0 days". Past expiry the number is
    // negative, but then it is not printed.
    const auto days = std::chrono::floor<std::chrono::days>(expires - now).count();
    const auto it = remedy.find(role);
    const char* verb = expires <= now ? " expired " : role == "targets" ? " expire " : " expires ";
    out.push_back(
        "the " + role + verb + tuf::timeText(expires) +
        (expires <= now ? "" : " (in " + std::to_string(days) + (days == 1 ? " day)" : " days)")) +
        (it != remedy.end() ? ": " + it->second : std::string()));
  }
  return out;
}

}  // namespace orvo::service
