/*
 * Turns the text of TUF metadata into typed roles and back, and counts signatures against a role's
 * threshold. Reading goes from readEnvelope, which checks the shape and fixes the canonical bytes,
 * to the fromEnvelope of the role. Neither step checks a signature or compares the expiry with the
 * clock: Root::verify does the first, and the caller must call it, while the second is left to the
 * caller. Writing goes the other way, from toSigned to writeEnvelope.
 */
#include "base/tuf/metadata.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/json_read.h"
#include "base/sha256.h"

namespace orvo::tuf {
namespace {

using nlohmann::json;

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// The member `key` of `object` when it has the wanted kind of value.
const json* member(const json& object, std::string_view key) {
  // A value that is not an object counts as having no members, so callers can look into unchecked
  // input.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into `object` and lasts no longer than it. A member that is present but null
  // gives a pointer to a null json, not a null pointer.
  return it == object.end() ? nullptr : &*it;
}
std::optional<std::int64_t> integer(const json& object, std::string_view key) {
  const json* v = member(object, key);
  // A number with a fraction part, such as 7.0, is a float here and is refused. An unsigned value
  // too large for int64 comes out negative, which the callers' range checks then refuse.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}
const std::string* text(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Only the version is required. A length or hash may be absent, but one that is present and
// malformed is an error, so that a damaged entry never passes as one without the check.
Result<MetaFile> readMetaFile(const json& j, const std::string& name) {
  MetaFile m;
  auto version = integer(j, "version");
  if (!version || *version < 1) return fail(invalid("the entry for " + name + " has no version"));
  m.version = *version;
  if (member(j, "length")) {
    m.length = integer(j, "length");
    if (!m.length || *m.length < 0) return fail(invalid("the entry for " + name + " has a bad length"));
  }
  // An object of hashes without a "sha256", for example with only a SHA-512, is refused and not
  // treated as having no hashes.
  if (const json* hashes = member(j, "hashes")) {
    const std::string* sha = text(*hashes, "sha256");
    if (!sha || !isSha256Hex(*sha)) return fail(invalid("the entry for " + name + " has no SHA-256"));
    m.sha256 = *sha;
  }
  return m;
}

// Writes the fields that readEnvelope demands of each role. Their order here does not matter,
// since json sorts its keys.
json common(std::string_view type, std::int64_t version, Time expires) {
  return {{"_type", type}, {"spec_version", kSpecVersion}, {"version", version}, {"expires", timeText(expires)}};
}

}  // namespace

std::string timeText(Time t) {
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: -1
  // second is day -1 plus 86399 seconds, or 1969-12-31T23:59:59Z.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{t - days};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return out;
}

std::optional<Time> parseTime(std::string_view s) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char z = 0;
  // sscanf needs a terminating NUL, which a string_view does not promise.
  const std::string copy(s);
  // Fractions of a second (some tools write them) are dropped.
  if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7) return std::nullopt;
  if (z == '.') {
    if (copy.back() != 'Z') return std::nullopt;
  } else if (z != 'Z' || copy.size() != 20) {
    // Without a fraction the form has exactly 20 characters: 10 for the date, the T, 8 for the
    // time and the Z. A one-digit month or text after the Z changes the length and is refused.
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{mo}, std::chrono::day{d}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and carries
  // over, so 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
}

Result<std::string> canonical(const json& j) {
  try {
    // No indent gives the compact form, and text outside ASCII stays UTF-8 instead of being
    // escaped. The strict handler throws on invalid UTF-8, which becomes an error here; replacing
    // the bytes would yield a signature over something other than the content.
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(invalid(std::string("metadata that cannot be written canonically: ") + e.what()));
  }
}

namespace {

// Metadata nests a few levels deep; only the targets name many files (every kept release's).
JsonLimits limitsFor(std::string_view type) {
  // The type is the one the caller expects, since the text has not been parsed yet. Targets may
  // have 64 << 20 bytes, 16 times as many as the other roles.
  if (type == "targets")
    return {.depth = 16, .members = 1 << 20, .values = 1 << 24, .bytes = 64 << 20};
  return {.depth = 16, .members = 4096, .values = 1 << 20, .bytes = 4 << 20};
}

}  // namespace

Result<Envelope> readEnvelope(std::string_view text_in, std::string_view type) {
  const std::string what(type);
  auto read = readJson(text_in, limitsFor(type));
  if (!read) return fail(invalid("the " + what + " metadata is refused: " + read.error().text()));
  json j = std::move(*read);
  if (!j.is_object()) return fail(invalid("the " + what + " metadata is not a JSON object"));
  Envelope e;
  const json* signatures = member(j, "signatures");
  const json* signed_part = member(j, "signed");
  if (!signatures || !signatures->is_array() || !signed_part || !signed_part->is_object()) {
    return fail(invalid("the " + what + " metadata has no signed part and signatures"));
  }
  // A signature without a key id or text refuses the whole file, while one from an unknown key is
  // kept and later passed over by Root::verify.
  for (const json& s : *signatures) {
    const std::string* keyid = text(s, "keyid");
    const std::string* sig = text(s, "sig");
    if (!keyid || !sig) return fail(invalid("the " + what + " metadata has a malformed signature"));
    e.signatures.push_back({*keyid, *sig});
  }
  // "_type" lies inside the signed part, so a file signed for one role cannot be offered as
  // another, even where two roles share a key.
  const std::string* t = text(*signed_part, "_type");
  if (!t || *t != type) return fail(invalid("the file offered as " + what + " metadata is of another type"));
  const std::string* spec = text(*signed_part, "spec_version");
  // "1", "1.0" and "1.0.31" pass; "2.0" and "10.0" do not, because of the dot in the prefix.
  if (!spec || !(spec->starts_with("1.") || *spec == "1")) {
    return fail(invalid("the " + what + " metadata is of a format version this launcher does not know"));
  }
  auto version = integer(*signed_part, "version");
  const std::string* expires = text(*signed_part, "expires");
  auto when = expires ? parseTime(*expires) : std::nullopt;
  if (!version || *version < 1 || !when) return fail(invalid("the " + what + " metadata has no version or expiry"));
  // The bytes come from the parsed value, not from the file's text, so white space and key order
  // in the file do not affect its signatures.
  auto bytes = canonical(*signed_part);
  if (!bytes) return fail(bytes.error());
  e.type = *t;
  e.version = *version;
  e.expires = *when;
  e.canonical = std::move(*bytes);
  // Moved out last, because signed_part and the strings found through it point into j.
  e.signed_part = std::move(j["signed"]);
  return e;
}

Result<std::string> writeEnvelope(const json& signed_part, const std::vector<const SigningKey*>& keys) {
  auto bytes = canonical(signed_part);
  if (!bytes) return fail(bytes.error());
  json signatures = json::array();
  // Each key signs the same canonical bytes, the ones readEnvelope works out again when it reads
  // the result.
  for (const SigningKey* k : keys) signatures.push_back({{"keyid", k->id()}, {"sig", k->sign(*bytes)}});
  return canonical(json{{"signatures", signatures}, {"signed", signed_part}});
}

Result<Root> Root::fromEnvelope(const Envelope& e) {
  Root r;
  r.version = e.version;
  r.expires = e.expires;
  const json& s = e.signed_part;
  // When the member is absent or not a boolean, the default of true stays.
  if (const json* c = member(s, "consistent_snapshot"); c && c->is_boolean()) r.consistent_snapshot = c->get<bool>();
  const json* keys = member(s, "keys");
  const json* roles = member(s, "roles");
  if (!keys || !keys->is_object() || !roles || !roles->is_object()) return fail(invalid("the root metadata has no keys and roles"));
  for (const auto& [id, k] : keys->items()) {
    auto key = PublicKey::fromJson(k);
    if (!key) return fail(key.error());
    r.keys.emplace(id, std::move(*key));
  }
  // All four roles must be there, each with a threshold of at least 1, as a threshold of 0 would
  // let a file without signatures pass verify. Other role names are ignored.
  for (const char* name : {"root", "targets", "snapshot", "timestamp"}) {
    const json* role = member(*roles, name);
    const json* ids = role ? member(*role, "keyids") : nullptr;
    auto threshold = role ? integer(*role, "threshold") : std::nullopt;
    if (!ids || !ids->is_array() || !threshold || *threshold < 1) {
      return fail(invalid(std::string("the root metadata names no keys and threshold for ") + name));
    }
    RoleKeys rk{.threshold = *threshold};
    for (const json& id : *ids) {
      if (!id.is_string()) return fail(invalid("the root metadata has a malformed key id"));
      rk.keyids.push_back(id.get<std::string>());
    }
    r.roles.emplace(name, std::move(rk));
  }
  return r;
}

json Root::toSigned() const {
  json j = common("root", version, expires);
  j["consistent_snapshot"] = consistent_snapshot;
  // Set to an object first, so that an empty map is written as {} and not as null, which
  // fromEnvelope would refuse.
  j["keys"] = json::object();
  for (const auto& [id, k] : keys) j["keys"][id] = k.toJson();
  j["roles"] = json::object();
  for (const auto& [name, rk] : roles) j["roles"][name] = {{"keyids", rk.keyids}, {"threshold", rk.threshold}};
  return j;
}

// Counts distinct keys, not signatures. With a threshold of 2, two valid signatures by key A count
// as 1 and fail; one by A and one by B pass. The version and expiry play no part here.
Result<void> Root::verify(std::string_view role, const Envelope& e) const {
  auto it = roles.find(std::string(role));
  if (it == roles.end()) return fail(invalid("the root metadata names no " + std::string(role) + " role"));
  const RoleKeys& rk = it->second;
  std::set<std::string> counted;
  for (const Signature& s : e.signatures) {
    // An id is entered only after a signature has verified, so a bad signature does not stop a
    // later good one under the same id.
    if (counted.contains(s.keyid)) continue;
    // Being among the root's keys is not enough: the id must also be listed for this very role.
    if (std::find(rk.keyids.begin(), rk.keyids.end(), s.keyid) == rk.keyids.end()) continue;
    auto key = keys.find(s.keyid);
    if (key != keys.end() && key->second.verifies(e.canonical, s.sig)) counted.insert(s.keyid);
  }
  if (static_cast<std::int64_t>(counted.size()) >= rk.threshold) return {};
  return fail(invalid("signed by " + std::to_string(counted.size()) + " of the " + std::to_string(rk.threshold) +
                      " keys " + std::string(role) + " needs"));
}

json MetaFile::toJson() const {
  json j{{"version", version}};
  // Absent values are left out and not written as null, since readMetaFile takes a null length or
  // null hashes for a malformed entry.
  if (length) j["length"] = *length;
  if (sha256) j["hashes"] = {{"sha256", *sha256}};
  return j;
}

Result<Timestamp> Timestamp::fromEnvelope(const Envelope& e) {
  const json* meta = member(e.signed_part, "meta");
  const json* snapshot = meta ? member(*meta, "snapshot.json") : nullptr;
  if (!snapshot) return fail(invalid("the timestamp metadata names no snapshot"));
  auto m = readMetaFile(*snapshot, "snapshot.json");
  if (!m) return fail(m.error());
  return Timestamp{e.version, e.expires, std::move(*m)};
}

json Timestamp::toSigned() const {
  json j = common("timestamp", version, expires);
  j["meta"] = {{"snapshot.json", snapshot.toJson()}};
  return j;
}

Result<Snapshot> Snapshot::fromEnvelope(const Envelope& e) {
  const json* meta = member(e.signed_part, "meta");
  // "targets.json" is required, but the loop below reads the other entries too, and one bad entry
  // refuses the whole snapshot.
  if (!meta || !meta->is_object() || !member(*meta, "targets.json")) {
    return fail(invalid("the snapshot metadata names no targets"));
  }
  Snapshot s{e.version, e.expires, {}, nullptr};
  for (const auto& [name, entry] : meta->items()) {
    auto m = readMetaFile(entry, name);
    if (!m) return fail(m.error());
    s.meta.emplace(name, std::move(*m));
  }
  // Rollouts of another type than an object are read as none, without an error.
  if (const json* rollouts = member(e.signed_part, "rollouts"); rollouts && rollouts->is_object())
    s.rollouts = *rollouts;
  return s;
}

json Snapshot::toSigned() const {
  json j = common("snapshot", version, expires);
  j["meta"] = json::object();
  for (const auto& [name, m] : meta) j["meta"][name] = m.toJson();
  // An empty object is left out like a null one, so it reads back as null.
  if (rollouts.is_object() && !rollouts.empty()) j["rollouts"] = rollouts;
  return j;
}

std::string manifestTargetName(std::string_view target, std::string_view version) {
  return std::string(target) + "/" + std::string(version) + "/version.json";
}

std::string chunkIndexTargetName(std::string_view blob_sha256) {
  return "chunks/" + std::string(blob_sha256) + ".chunks";
}

std::string TargetFile::storedName(std::string_view name) const {
  const auto slash = name.rfind('/');
  // Only the last part of the name gets the hash, so the folders stay as they are:
  // "a/b/version.json" becomes "a/b/<sha256>.version.json", and a name without a slash gets it at
  // the front.
  if (slash == std::string_view::npos) return sha256 + "." + std::string(name);
  return std::string(name.substr(0, slash + 1)) + sha256 + "." + std::string(name.substr(slash + 1));
}

Result<Targets> Targets::fromEnvelope(const Envelope& e) {
  const json* targets = member(e.signed_part, "targets");
  if (!targets || !targets->is_object()) return fail(invalid("the targets metadata lists no targets"));
  Targets t{e.version, e.expires, {}};
  for (const auto& [name, entry] : targets->items()) {
    auto length = integer(entry, "length");
    const json* hashes = member(entry, "hashes");
    const std::string* sha = hashes ? text(*hashes, "sha256") : nullptr;
    // One entry without a usable length or hash refuses the whole list, so each TargetFile read
    // here has both.
    if (!length || *length < 0 || !sha || !isSha256Hex(*sha)) {
      return fail(invalid("the target " + name + " has no length and SHA-256"));
    }
    // A missing "custom" is kept as null, which toSigned leaves out again. Its content is not
    // checked here.
    const json* custom = member(entry, "custom");
    t.targets.emplace(name, TargetFile{*length, *sha, custom ? *custom : json()});
  }
  return t;
}

json Targets::toSigned() const {
  json j = common("targets", version, expires);
  j["targets"] = json::object();
  for (const auto& [name, f] : targets) {
    json entry{{"length", f.length}, {"hashes", {{"sha256", f.sha256}}}};
    if (!f.custom.is_null()) entry["custom"] = f.custom;
    j["targets"][name] = std::move(entry);
  }
  return j;
}

}  // namespace orvo::tuf
