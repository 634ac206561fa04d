#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace orvo::models {

// A report of a game run that ended with an error, with the game's collected output.
struct CrashReport {
  std::string platform;
  std::string os;
  std::string target;
  std::string version;
  std::string date;
  std::string log;
};

// Compact JSON with the keys in field order; "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX
// and bytes that are not UTF-8 replaced by U+FFFD, so the text is safe inside HTML too.
[[nodiscard]] std::string toJsonText(const CrashReport& r);

// Reads a report as the service receives it: an object with the six keys as strings.
[[nodiscard]] Result<CrashReport> crashReportFromJson(std::string_view text);

// "2006-01-02 15:04:05.123 -0700 MST m=+1.234567890": the local time with the fraction of the
// second (trailing zeros dropped), the zone offset and name, and the monotonic reading in seconds
// since `process_start`.
[[nodiscard]] std::string crashDateText(std::chrono::system_clock::time_point now,
                                        std::chrono::steady_clock::time_point monotonic_now,
                                        std::chrono::steady_clock::time_point process_start);

}  // namespace orvo::models
