#include "client/platform/clock.h"

namespace orvo::platform {

LocalTime localTime(std::int64_t unix_seconds) {
  LocalTime out;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  localtime_s(&out.fields, &t);
  gmtime_s(&utc, &t);
  utc.tm_isdst = 0;
  std::tm local = out.fields;
  local.tm_isdst = 0;
  // Both read back as if they were UTC: their difference is the zone offset.
  out.utc_offset_seconds = static_cast<long>(_mkgmtime(&local) - _mkgmtime(&utc));
  return out;
}

}  // namespace orvo::platform
