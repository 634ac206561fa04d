/*
 * Computes the local calendar time, its UTC offset and a zone abbreviation from Win32 calls.
 * localTime turns the Unix time into 100 ns ticks and a UTC SYSTEMTIME, applies the zone's rules
 * to get the local one, and converts that back to ticks to find the offset. The offset then
 * decides whether daylight time is in force, and that flag picks the abbreviation, so the order of
 * these steps matters.
 */
#include <windows.h>

#include <array>
#include <string_view>

#include "base/platform/clock.h"
#include "base/platform/text_windows.h"

namespace orvo::platform {
namespace {

// 100-ns ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

struct ZoneNames {
  std::wstring_view windows;  // the zone's key name in the registry
  const char* standard;
  const char* daylight;
};

// Windows names its zones in words ("W. Europe Standard Time"); the usual abbreviations of the
// common ones.
constexpr std::array kZones = {
    ZoneNames{L"UTC", "UTC", "UTC"},
    ZoneNames{L"GMT Standard Time", "GMT", "BST"},
    ZoneNames{L"Greenwich Standard Time", "GMT", "GMT"},
    ZoneNames{L"W. Europe Standard Time", "CET", "CEST"},
    ZoneNames{L"Central Europe Standard Time", "CET", "CEST"},
    ZoneNames{L"Central European Standard Time", "CET", "CEST"},
    ZoneNames{L"Romance Standard Time", "CET", "CEST"},
    ZoneNames{L"E. Europe Standard Time", "EET", "EEST"},
    ZoneNames{L"FLE Standard Time", "EET", "EEST"},
    ZoneNames{L"GTB Standard Time", "EET", "EEST"},
    ZoneNames{L"Russian Standard Time", "MSK", "MSK"},
    ZoneNames{L"Turkey Standard Time", "+03", "+03"},
    ZoneNames{L"Israel Standard Time", "IST", "IDT"},
    ZoneNames{L"India Standard Time", "IST", "IST"},
    ZoneNames{L"China Standard Time", "CST", "CST"},
    ZoneNames{L"Tokyo Standard Time", "JST", "JST"},
    ZoneNames{L"Korea Standard Time", "KST", "KST"},
    ZoneNames{L"AUS Eastern Standard Time", "AEST", "AEDT"},
    ZoneNames{L"E. Australia Standard Time", "AEST", "AEST"},
    ZoneNames{L"W. Australia Standard Time", "AWST", "AWST"},
    ZoneNames{L"New Zealand Standard Time", "NZST", "NZDT"},
    ZoneNames{L"Eastern Standard Time", "EST", "EDT"},
    ZoneNames{L"Central Standard Time", "CST", "CDT"},
    ZoneNames{L"Mountain Standard Time", "MST", "MDT"},
    ZoneNames{L"US Mountain Standard Time", "MST", "MST"},
    ZoneNames{L"Pacific Standard Time", "PST", "PDT"},
    ZoneNames{L"Alaskan Standard Time", "AKST", "AKDT"},
    ZoneNames{L"Hawaiian Standard Time", "HST", "HST"},
    ZoneNames{L"Atlantic Standard Time", "AST", "ADT"},
    ZoneNames{L"Newfoundland Standard Time", "NST", "NDT"},
    ZoneNames{L"E. South America Standard Time", "-03", "-03"},
    ZoneNames{L"SA Pacific Standard Time", "-05", "-05"},
    ZoneNames{L"South Africa Standard Time", "SAST", "SAST"},
};

// A zone outside the table is named by the capitals of its Windows name, as other programs do
// ("Arabian Standard Time" gives "AST").
std::string capitals(std::wstring_view name) {
  std::string out;
  for (wchar_t c : name) {
    // Only A to Z pass, so narrowing to char loses nothing.
    if (c >= L'A' && c <= L'Z') out += static_cast<char>(c);
  }
  return out;
}

// Looks the zone up by its registry key, which is the same in every Windows language, while
// StandardName and DaylightName are translated. A zone outside the table gets the capitals of its
// display name, or of the key when that name is empty.
std::string abbreviation(const DYNAMIC_TIME_ZONE_INFORMATION& zone, bool daylight) {
  const std::wstring_view key(zone.TimeZoneKeyName);
  for (const auto& z : kZones) {
    if (z.windows == key) return daylight ? z.daylight : z.standard;
  }
  const std::wstring_view name(daylight ? zone.DaylightName : zone.StandardName);
  std::string caps = capitals(name.empty() ? key : name);
  // A name in a script without Latin capitals leaves nothing; the whole key then stands in.
  return caps.empty() ? fromWide(key) : caps;
}

FILETIME toFileTime(std::int64_t ticks) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(ticks);
  return FILETIME{u.LowPart, u.HighPart};
}

std::int64_t ticksOf(const FILETIME& f) {
  ULARGE_INTEGER u;
  u.LowPart = f.dwLowDateTime;
  u.HighPart = f.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}

// Zero-based, as tm_yday wants it; wMonth must be 1 to 12, since it indexes the table. For 1 March
// 2024: 59 + 1 - 1, plus 1 for the leap day, gives 60.
int dayOfYear(const SYSTEMTIME& t) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = t.wYear;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return kBefore[t.wMonth - 1] + t.wDay - 1 + (leap && t.wMonth > 2 ? 1 : 0);
}

}  // namespace

LocalTime localTime(std::int64_t unix_seconds) {
  // FILETIME counts from 1601, so times before 1970 convert like any other (the C runtime's
  // _mkgmtime does not).
  const std::int64_t utc_ticks = kEpochTicks + unix_seconds * kTicksPerSecond;
  const FILETIME utc_file = toFileTime(utc_ticks);
  SYSTEMTIME utc{}, local{};
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  ::GetDynamicTimeZoneInformation(&zone);
  LocalTime out;
  // The zone's rules for that year where Windows keeps them per year, else its current ones.
  TIME_ZONE_INFORMATION rules{};
  if (!::FileTimeToSystemTime(&utc_file, &utc) ||
      !::GetTimeZoneInformationForYear(utc.wYear, &zone, &rules)) {
    ::GetTimeZoneInformation(&rules);
  }
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) local = utc;
  FILETIME local_file{};
  ::SystemTimeToFileTime(&local, &local_file);
  // Both tick counts are read as if they were UTC, so their difference is the offset: 13:00 local
  // against 12:00 UTC is 36,000,000,000 ticks, or 3600 seconds.
  out.utc_offset_seconds = static_cast<long>((ticksOf(local_file) - utc_ticks) / kTicksPerSecond);
  // Bias is the minutes to add to local time to reach UTC, hence the minus. With a Bias of -60 and
  // a StandardBias of 0, standard time is 3600; an offset of 7200 differs and counts as daylight
  // time.
  const bool daylight = out.utc_offset_seconds != -(rules.Bias + rules.StandardBias) * 60L;
  // tm counts years from 1900 and months from 0.
  out.fields.tm_year = local.wYear - 1900;
  out.fields.tm_mon = local.wMonth - 1;
  out.fields.tm_mday = local.wDay;
  out.fields.tm_hour = local.wHour;
  out.fields.tm_min = local.wMinute;
  out.fields.tm_sec = local.wSecond;
  out.fields.tm_wday = local.wDayOfWeek;
  out.fields.tm_yday = dayOfYear(local);
  out.fields.tm_isdst = daylight ? 1 : 0;
  out.zone = abbreviation(zone, daylight);
  return out;
}

}  // namespace orvo::platform
