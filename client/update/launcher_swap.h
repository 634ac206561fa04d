#pragma once

// Putting a launcher release in place so that a build that cannot start never stays. The update
// helper keeps each file the release replaces aside under a second name, renames the new one over
// it in one step (so the player's shortcut never finds nothing), and starts the new launcher on
// trial. A launcher that comes up says so; one that ends before it does, twice, gets the previous
// files put back. Whatever was moved aside goes with the next start that comes up with no trial
// in progress.
//
// Beside the launcher, in the folder kStateFolder:
//   aside-<n>/...  the files one swap moved aside, at their places below the launcher's folder
//   handoff        left by the launcher for the helper it starts: the update's folder and the
//                  launcher's process number, so that a helper run by hand changes nothing
//   journal        each step of a swap, written before the step is taken: a swap that a killed
//                  helper left half done is undone at the next start of the helper or launcher
//   trial          while the helper waits for the new launcher: the helper's process number
//   healthy        written by a launcher that came up during the trial
//   rolled-back    left by a helper that put the previous files back, for the player to hear of
//   release-files  every file a release has put in the folder, one per line: what an uninstall
//                  takes beside the files the setup put there

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvo::launcher_swap {

inline constexpr std::string_view kStateFolder = ".orvo-update";

// One file of a release as put in place, and whether a previous one was moved aside for it.
struct Placed {
  std::filesystem::path relative;
  bool had_previous = false;
};

struct Swap {
  std::filesystem::path aside;  // the folder holding what the release replaced
  std::vector<Placed> placed;
};

// Puts every file of `release` (paths below `source`, in this order) in its place below
// `folder`: the new file is written beside its place first, the file there kept aside under a
// second name (a hard link, or a copy), and the new one flushed and renamed over it, so that a
// launcher stands in the folder at every moment. Each step is in the journal before it is taken.
// "Replaced file" is logged for each. On a failure everything done is undone, and the failure
// returned.
[[nodiscard]] Result<Swap> install(const std::filesystem::path& source,
                                   const std::vector<std::filesystem::path>& release,
                                   const std::filesystem::path& folder);

// Puts the previous files back, each renamed over the release's in one step (where the release's
// is held by a scanner, that one is moved to a folder of its own first). A file
// whose previous one was never moved aside is left as it is. Goes on past a file that fails, and
// returns the first failure. The swap's journal goes once everything is back.
[[nodiscard]] Result<void> rollBack(const std::filesystem::path& folder, const Swap& swap);

// Every file that releases have put below `folder` (relative paths, as recorded before each
// swap), for an uninstall: files a later release no longer has stay listed, as they stay on disk.
[[nodiscard]] std::vector<std::filesystem::path> releaseFiles(const std::filesystem::path& folder);

// The swap stays: its journal goes (the release's launcher came up, or a start after it did).
void keep(const std::filesystem::path& folder);

// What a helper that ended in the middle of a swap (killed, the machine off) left: the swap is
// undone from its journal, and the launcher told of it as of a roll-back. Nothing happens while
// the helper that wrote the journal still runs, or when the swap was complete (the trial decides
// then). True when a swap was undone.
[[nodiscard]] Result<bool> recoverInterrupted(const std::filesystem::path& folder);

// Left by the launcher before it starts the helper from `source` (its update's folder).
[[nodiscard]] Result<void> recordHandoff(const std::filesystem::path& folder, const std::filesystem::path& source,
                                         std::int64_t launcher);
// Whether the launcher of `folder` handed over to a helper running from `source` for the launcher
// process `launcher`: only then may the helper touch the folder, and remove `source` at its end.
[[nodiscard]] bool handedOver(const std::filesystem::path& folder, const std::filesystem::path& source,
                              std::int64_t launcher);
void forgetHandoff(const std::filesystem::path& folder);

// The trial of the helper with process number `helper`, begun before the new launcher starts.
[[nodiscard]] Result<void> beginTrial(const std::filesystem::path& folder, std::int64_t helper);
[[nodiscard]] bool healthyReported(const std::filesystem::path& folder);
void forgetHealthy(const std::filesystem::path& folder);
void endTrial(const std::filesystem::path& folder);

// After a roll-back: the previous launcher tells the player once.
void noteRolledBack(const std::filesystem::path& folder);
[[nodiscard]] bool takeRolledBack(const std::filesystem::path& folder);

// Called by the launcher once it is up, at every start: tells a helper waiting on trial, and
// when no helper waits any more, removes what earlier swaps moved aside (what a scanner still
// holds stays for the next start).
void reportHealthyStart(const std::filesystem::path& folder);

}  // namespace orvo::launcher_swap
