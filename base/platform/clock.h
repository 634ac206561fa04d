#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace orvo::platform {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC is positive
  std::string zone;             // the zone's abbreviation at that moment ("CET", "CEST", "UTC")
};

// The local calendar time of a Unix time, with the zone offset in force at that moment.
[[nodiscard]] LocalTime localTime(std::int64_t unix_seconds);

}  // namespace orvo::platform
