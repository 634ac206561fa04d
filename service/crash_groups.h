#pragma once

// Crash reports grouped by what they say at their end: reports of one fault fall into one group
// whatever numbers, addresses and paths their output names, so that a publisher reads a handful of
// faults rather than a thousand reports.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/crash_store.h"

namespace orvo::service {

// The last three distinctive lines of a game's output (lines with words in them, a line repeated
// at once counted once), each with its numbers as "N", hexadecimal addresses and hashes as "0x?",
// and paths cut to their last part, joined with " | ".
[[nodiscard]] std::string crashSignature(std::string_view output);

struct CrashGroup {
  std::string signature;
  std::int64_t reports = 0;
  std::map<std::string, std::int64_t> by_version;
  std::int64_t newest = 0;  // the newest report's number, to read one
};

// The groups of `tails`, the largest first.
[[nodiscard]] std::vector<CrashGroup> groupCrashes(const std::vector<CrashTail>& tails);

}  // namespace orvo::service
