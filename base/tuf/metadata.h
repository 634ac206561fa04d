#pragma once

// The four roles of The Update Framework 1.0 as values: root (who signs what, with
// which threshold), timestamp (the current snapshot), snapshot (the current targets) and targets
// (the files by length and SHA-256). Each file is an envelope {"signatures": [...], "signed":
// {...}} whose signatures cover the canonical JSON of "signed": keys sorted, no white space.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/tuf/keys.h"

namespace orvo::tuf {

using Clock = std::chrono::system_clock;
using Time = std::chrono::sys_seconds;

inline constexpr const char* kSpecVersion = "1.0.31";

// "2027-01-31T12:00:00Z"; the form every TUF implementation writes and reads.
[[nodiscard]] std::string timeText(Time t);
[[nodiscard]] std::optional<Time> parseTime(std::string_view text);

// The canonical form signatures are made over. Our metadata holds only objects, arrays, strings
// and integers, for which JSON's compact form with sorted keys is the canonical one.
[[nodiscard]] Result<std::string> canonical(const nlohmann::json& j);

struct Signature {
  std::string keyid;
  std::string sig;
};

// One metadata file as read: what was signed, its canonical bytes and the signatures.
struct Envelope {
  nlohmann::json signed_part;
  std::string canonical;
  std::vector<Signature> signatures;
  std::string type;  // "_type"
  std::int64_t version = 0;
  Time expires{};
};

// Reads the envelope and the fields every role has; `type` must match "_type".
[[nodiscard]] Result<Envelope> readEnvelope(std::string_view text, std::string_view type);
// The text of a new envelope over `signed_part`, signed by each key.
[[nodiscard]] Result<std::string> writeEnvelope(const nlohmann::json& signed_part,
                                                const std::vector<const SigningKey*>& keys);

struct RoleKeys {
  std::vector<std::string> keyids;
  std::int64_t threshold = 1;
};

struct Root {
  std::int64_t version = 0;
  Time expires{};
  bool consistent_snapshot = true;
  std::map<std::string, PublicKey> keys;  // by key id
  std::map<std::string, RoleKeys> roles;  // "root", "targets", "snapshot", "timestamp"

  [[nodiscard]] static Result<Root> fromEnvelope(const Envelope& e);
  [[nodiscard]] nlohmann::json toSigned() const;
  // Whether `e` carries valid signatures of at least the role's threshold of distinct keys;
  // the error says how many it had ("signed by 1 of the 2 keys snapshot needs").
  [[nodiscard]] Result<void> verify(std::string_view role, const Envelope& e) const;
};

// What timestamp says of snapshot.json, and snapshot of targets.json.
struct MetaFile {
  std::int64_t version = 0;
  std::optional<std::int64_t> length;
  std::optional<std::string> sha256;

  [[nodiscard]] nlohmann::json toJson() const;
};

struct Timestamp {
  std::int64_t version = 0;
  Time expires{};
  MetaFile snapshot;

  [[nodiscard]] static Result<Timestamp> fromEnvelope(const Envelope& e);
  [[nodiscard]] nlohmann::json toSigned() const;
};

struct Snapshot {
  std::int64_t version = 0;
  Time expires{};
  std::map<std::string, MetaFile> meta;  // "targets.json" (and delegated roles')
  // The live state of staged rollouts, signed with the online snapshot key: {"<target>/<channel>":
  // {"version", "percent", "paused"}}. It can narrow or pause what the publisher's targets allow a
  // channel, never widen it. Null when none.
  nlohmann::json rollouts;

  [[nodiscard]] static Result<Snapshot> fromEnvelope(const Envelope& e);
  [[nodiscard]] nlohmann::json toSigned() const;
};

struct TargetFile {
  std::int64_t length = 0;
  std::string sha256;
  nlohmann::json custom;  // null when none

  // Its name under the consistent-snapshot scheme: "dir/<sha256>.name".
  [[nodiscard]] std::string storedName(std::string_view name) const;
};

struct Targets {
  std::int64_t version = 0;
  Time expires{};
  std::map<std::string, TargetFile> targets;

  [[nodiscard]] static Result<Targets> fromEnvelope(const Envelope& e);
  [[nodiscard]] nlohmann::json toSigned() const;
};

// How our releases are named among the targets, by the service that signs them and the launcher
// that looks them up: "<target>/<version>/version.json" for a release's manifest, and
// "chunks/<blob sha256>.chunks" for the chunk index of a file.
[[nodiscard]] std::string manifestTargetName(std::string_view target, std::string_view version);
[[nodiscard]] std::string chunkIndexTargetName(std::string_view blob_sha256);

}  // namespace orvo::tuf
