/*
 * Turns a crash report into JSON text and back, and builds a timestamp text from wall-clock and
 * monotonic readings. Writer and reader each spell out the same six keys, so a key added to one
 * belongs in the other as well. The writer repairs bytes that are not UTF-8, while the reader
 * stops at the first thing that does not fit. The functions share no state.
 */
#include "models/crash_report.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/json_shape.h"
#include "base/platform/clock.h"

namespace orvo::models {
namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the loop would never end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string toJsonText(const CrashReport& r) {
  nlohmann::ordered_json j = {{"platform", r.platform}, {"os", r.os},     {"target", r.target},
                              {"version", r.version},   {"date", r.date}, {"log", r.log}};
  // With ensure_ascii off, U+2028 and U+2029 leave dump() as raw UTF-8 bytes, the form the
  // replacements below look for.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters occur only inside strings, so escaping them in the whole text is exact.
  replaceAll(text, "<", "\\u003c");
  replaceAll(text, ">", "\\u003e");
  replaceAll(text, "&", "\\u0026");
  replaceAll(text, "\xE2\x80\xA8", "\\u2028");
  replaceAll(text, "\xE2\x80\xA9", "\\u2029");
  return text;
}

Result<CrashReport> crashReportFromJson(std::string_view text) {
  // A report is a flat object of a few texts; one built to cost its reader gigabytes of parsed
  // values is refused before it is parsed.
  // Past the limits it is refused as such; within them, what is not JSON is no report either.
  if (auto shape = checkJsonShape(text, {.depth = 8, .members = 64, .values = 4096}); !shape) {
    return fail(wrap("crash report refused: ", shape.error()));
  }
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail("crash report must be a JSON object", ErrorKind::Invalid);
  }
  CrashReport r;
  // A missing key and a value that is no string fail alike; further keys are ignored.
  for (auto [key, out] : {std::pair{"platform", &r.platform}, {"os", &r.os}, {"target", &r.target},
                          {"version", &r.version}, {"date", &r.date}, {"log", &r.log}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
      return fail(std::string("crash report needs \"") + key + "\" as a string", ErrorKind::Invalid);
    }
    *out = it->get<std::string>();
  }
  return r;
}

std::string crashDateText(std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::time_point monotonic_now,
                          std::chrono::steady_clock::time_point process_start) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  // floor keeps the fraction from going negative before 1970: -0.25 s splits into -1 s and
  // 750000000 ns, where truncation would give 0 and a negative rest.
  const auto secs = floor<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  const platform::LocalTime local = platform::localTime(secs.count());
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.fields);
  std::string out = buf;
  // A zero fraction is left out whole, since trimming its zeros would leave a bare dot; 120000000
  // ns becomes ".12".
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long offset = local.utc_offset_seconds;
  const char sign = offset < 0 ? '-' : '+';
  // With the sign split off, the divisions work on a positive number: -12600 s prints as "-0330".
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", sign, offset / 3600, (offset / 60) % 60);
  out += buf;
  out += local.zone;
  // Unlike the fraction above, this one keeps its nine digits: 1500000000 ns prints as
  // "m=+1.500000000".
  const auto mono = duration_cast<nanoseconds>(monotonic_now - process_start).count();
  const long long abs_mono = mono < 0 ? -mono : mono;
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", mono < 0 ? '-' : '+', abs_mono / 1000000000,
                abs_mono % 1000000000);
  return out + buf;
}

}  // namespace orvo::models
