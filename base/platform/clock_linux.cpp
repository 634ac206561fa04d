/*
 * Fills LocalTime from localtime_r, whose tm also carries the offset and zone name for that
 * moment.
 */
#include "base/platform/clock.h"

namespace orvo::platform {

LocalTime localTime(std::int64_t unix_seconds) {
  LocalTime out;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  localtime_r(&t, &out.fields);
  out.utc_offset_seconds = out.fields.tm_gmtoff;
  out.zone = out.fields.tm_zone ? out.fields.tm_zone : "";
  return out;
}

}  // namespace orvo::platform
