#pragma once

// What an update from one release to another costs a player, worked out as the launcher works:
// files added, changed and removed, and the bytes a launcher that has FROM installed downloads,
// fetching every new file whole, and rebuilding large files from the chunks it already holds.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/release_store.h"

namespace orvo::service {

struct ReleaseSummary {
  std::string version;
  std::string published;  // when, as UTC text
  std::size_t files = 0;
  std::int64_t bytes = 0;
  bool latest = false;
  // Where it is out: "live", "live 10% (paused)", "beta previous" (still offered outside beta's
  // rollout).
  std::vector<std::string> channels;
};

struct ReleaseDiff {
  std::vector<std::string> added, changed, removed;
  std::int64_t whole_bytes = 0;   // every added or changed file fetched whole
  std::int64_t reuse_bytes = 0;   // what a launcher fetches, reusing the chunks it holds
  // The same over content by hash, where files travel in their compressed forms.
  std::int64_t whole_wire_bytes = 0;
  std::int64_t reuse_wire_bytes = 0;
};

// Every published version of `target`, oldest first.
[[nodiscard]] Result<std::vector<ReleaseSummary>> listReleases(ReleaseStore& store, const std::string& target);

// The same sources the launcher draws chunks from: the installed version of each changed file of
// at least 1 MiB, and the installed files the new release no longer has.
[[nodiscard]] Result<ReleaseDiff> diffReleases(ReleaseStore& store, const Release& from, const Release& to);

}  // namespace orvo::service
