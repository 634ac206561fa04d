/*
 * Converts health events to JSON and reads them back, one at a time or as a report of many.
 * Reading goes from the outside in: the text's size and shape are limited before it is parsed,
 * then the members are matched against the event's kind, and checkHealthEvent judges the values
 * last. Writing skips those checks, so a caller that needs a readable result runs checkHealthEvent
 * first. The fixed word lists serve both the checks and the error messages, which keeps the two in
 * step.
 */
#include "models/health_event.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_shape.h"
#include "models/channel_name.h"

namespace orvo::models {
namespace {

using json = nlohmann::json;

// Read in both directions: kindName goes from kind to name, eventFromJson from name to kind. A new
// kind needs a row here, a member list in eventFromJson and a case in checkHealthEvent.
constexpr std::array kKinds = {std::pair{HealthKind::Update, std::string_view("update")},
                               std::pair{HealthKind::Session, std::string_view("session")},
                               std::pair{HealthKind::SelfUpdate, std::string_view("self-update")}};

constexpr std::array<std::string_view, 3> kUpdateOutcomes = {"ok", "failed", "cancelled"};
constexpr std::array<std::string_view, 4> kSessionOutcomes = {"clean", "error", "crash", "killed"};
constexpr std::array<std::string_view, 2> kSelfUpdateOutcomes = {"kept", "rolled-back"};
constexpr std::array<std::string_view, 5> kSteps = {"check", "download", "verify", "write",
                                                    "commit"};
constexpr std::array<std::string_view, 7> kClasses = {
    "network", "disk-full", "permission", "file-held", "integrity", "untrusted", "other"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <std::size_t N>
std::string listText(const std::array<std::string_view, N>& list) {
  // The separator goes in only once something has been written, so kSelfUpdateOutcomes reads
  // "kept, rolled-back".
  std::string out;
  for (auto v : list) out += (out.empty() ? "" : ", ") + std::string(v);
  return out;
}

// A target or version as releases are named: what may stand in a path on the service.
bool isReleaseName(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and the character set below has no slash, so a
  // name stays a single path segment: "1.4.0+b2" passes, "../x" does not.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

// SIGSEGV, or a Windows exception code such as 0xC0000005.
bool isSignalName(std::string_view s) {
  const auto upperOrDigit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // A bare "SIG" is too short: at least one upper-case letter or digit must follow, and the whole
  // name may have 16 characters.
  if (s.size() > 3 && s.size() <= 16 && s.starts_with("SIG"))
    return std::all_of(s.begin() + 3, s.end(), upperOrDigit);
  // Exactly eight hex digits of either case after a lower-case "0x"; a shortened code such as
  // "0xC05" is refused.
  if (s.size() == 10 && s.starts_with("0x")) return std::all_of(s.begin() + 2, s.end(), hex);
  return false;
}

Result<void> invalid(std::string text) {
  return fail(std::move(text), ErrorKind::Invalid);
}

// HealthEvent keeps one version field, which is written as "version" for a session and as "to" for
// the other kinds. Empty optional texts are left out, which text() reads back as empty.
json eventJson(const HealthEvent& e) {
  json j = {{"kind", kindName(e.kind)}, {"target", e.target}};
  if (e.kind == HealthKind::Session) {
    j["version"] = e.version;
  } else {
    if (!e.from.empty()) j["from"] = e.from;
    j["to"] = e.version;
  }
  j["channel"] = e.channel;
  j["outcome"] = e.outcome;
  if (!e.step.empty()) j["step"] = e.step;
  if (!e.error_class.empty()) j["class"] = e.error_class;
  if (!e.signal.empty()) j["signal"] = e.signal;
  if (e.kind == HealthKind::Update) j["bytes"] = e.bytes;
  // Rounded to whole milliseconds: 12.34567 becomes 12346 and is written as 12.346. A self-update
  // has no "seconds" member, so none is written for it.
  if (e.kind != HealthKind::SelfUpdate) j["seconds"] = std::round(e.seconds * 1000) / 1000;
  return j;
}

// An absent optional member and one present as "" give the same empty string, so callers cannot
// tell them apart. A member of another type, null included, fails even when it is optional.
Result<std::string> text(const json& j, const char* key, bool required) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (required) return fail(std::string("\"") + key + "\" is missing", ErrorKind::Invalid);
    return std::string();
  }
  if (!it->is_string())
    return fail(std::string("\"") + key + "\" must be a string", ErrorKind::Invalid);
  return it->get<std::string>();
}

Result<HealthEvent> eventFromJson(const json& j) {
  if (!j.is_object()) return fail("an event must be an object", ErrorKind::Invalid);
  HealthEvent e;
  // The kind comes first because it decides which other members are allowed and which one holds
  // the version.
  auto kind = text(j, "kind", true);
  if (!kind) return fail(kind.error());
  const auto known =
      std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.second == *kind; });
  if (known == kKinds.end())
    return fail("kind \"" + *kind + "\" is not one of update, session, self-update",
                ErrorKind::Invalid);
  e.kind = known->first;
  // Only the members of the event's kind: a report carries nothing else, an id least of all.
  std::vector<std::string_view> members = {"kind", "target", "channel", "outcome"};
  if (e.kind == HealthKind::Session) {
    members.insert(members.end(), {"version", "signal", "seconds"});
  } else if (e.kind == HealthKind::Update) {
    members.insert(members.end(), {"from", "to", "step", "class", "bytes", "seconds"});
  } else {
    members.insert(members.end(), {"from", "to"});
  }
  // This must run before the values are read: the loop below looks up the members of all kinds
  // alike and relies on foreign ones, such as "signal" in an update, having been refused here.
  for (const auto& [key, value] : j.items()) {
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      return fail("\"" + key + "\" is no member of a " + std::string(kindName(e.kind)) + " event",
                  ErrorKind::Invalid);
    }
  }
  const bool session = e.kind == HealthKind::Session;
  for (auto [key, out, required] : {std::tuple{"target", &e.target, true},
                                    {session ? "version" : "to", &e.version, true},
                                    {"from", &e.from, false},
                                    {"channel", &e.channel, true},
                                    {"outcome", &e.outcome, true},
                                    {"step", &e.step, false},
                                    {"class", &e.error_class, false},
                                    {"signal", &e.signal, false}}) {
    auto value = text(j, key, required);
    if (!value) return fail(value.error());
    *out = std::move(*value);
  }
  if (auto it = j.find("bytes"); it != j.end()) {
    // Signed and unsigned integers both pass; 1.5 does not, nor does 1e3, which is parsed as a
    // floating-point number.
    if (!it->is_number_integer())
      return fail("\"bytes\" must be a whole number", ErrorKind::Invalid);
    // A count above INT64_MAX does not fit the field. It becomes -1, which checkHealthEvent then
    // refuses as negative; 9223372036854775808 is the first such value.
    e.bytes = it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX
                  ? -1
                  : it->get<std::int64_t>();
  }
  if (auto it = j.find("seconds"); it != j.end()) {
    if (!it->is_number()) return fail("\"seconds\" must be a number", ErrorKind::Invalid);
    e.seconds = it->get<double>();
  }
  // Up to here only names and types were checked; the ranges and the rules between members are
  // left to this call.
  if (auto checked = checkHealthEvent(e); !checked) return fail(checked.error());
  return e;
}

}  // namespace

std::string_view kindName(HealthKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  // Reached only by a value without a row in kKinds.
  return "update";
}

// Returns at the first rule broken, so the message names one problem even when there are several.
// The names are checked for all kinds alike, then the outcome and what depends on it by kind, and
// the duration at the end again for all.
Result<void> checkHealthEvent(const HealthEvent& e) {
  if (!isReleaseName(e.target)) return invalid("\"target\" is not a target's name");
  if (!isReleaseName(e.version)) return invalid("the version is not a version's name");
  if (!e.from.empty() && !isReleaseName(e.from)) return invalid("\"from\" is not a version's name");
  if (!isChannelName(e.channel)) return invalid("\"channel\" is not a channel's name");
  switch (e.kind) {
    case HealthKind::Update:
      if (!listed(kUpdateOutcomes, e.outcome))
        return invalid("an update's outcome is one of " + listText(kUpdateOutcomes));
      // Step and class go together with the outcome: "failed" needs both, while "ok" and
      // "cancelled" allow neither.
      if (e.outcome == "failed") {
        if (!listed(kSteps, e.step))
          return invalid("a failed update's \"step\" is one of " + listText(kSteps));
        if (!listed(kClasses, e.error_class))
          return invalid("a failed update's \"class\" is one of " + listText(kClasses));
      } else if (!e.step.empty() || !e.error_class.empty()) {
        return invalid("only a failed update has a \"step\" and a \"class\"");
      }
      if (e.bytes < 0) return invalid("\"bytes\" must not be negative");
      break;
    case HealthKind::Session:
      if (!listed(kSessionOutcomes, e.outcome))
        return invalid("a session's outcome is one of " + listText(kSessionOutcomes));
      // The signal stays optional even for "crash" and "killed"; with "clean" or "error" its
      // presence alone is refused.
      if (!e.signal.empty() && e.outcome != "crash" && e.outcome != "killed") {
        return invalid("only a session that crashed or was killed has a \"signal\"");
      }
      if (!e.signal.empty() && !isSignalName(e.signal))
        return invalid("\"signal\" is not a signal's name or an exception code");
      break;
    case HealthKind::SelfUpdate:
      if (!listed(kSelfUpdateOutcomes, e.outcome)) {
        return invalid("a self-update's outcome is one of " + listText(kSelfUpdateOutcomes));
      }
      break;
  }
  // The finite check is needed for NaN, which compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(e.seconds) || e.seconds < 0 || e.seconds > kMaxHealthSeconds) {
    return invalid("\"seconds\" must be from 0 to a day");
  }
  return {};
}

std::string healthEventText(const HealthEvent& event) {
  // dump() in its default mode throws on a string that is not UTF-8, unlike the replacing mode
  // used for crash reports.
  return eventJson(event).dump();
}

// An empty vector gives {"events":[]}, which readHealthReport refuses, so there should be at least
// one event to send.
std::string healthReportText(const std::vector<HealthEvent>& events) {
  json list = json::array();
  for (const auto& e : events) list.push_back(eventJson(e));
  return json{{"events", std::move(list)}}.dump();
}

Result<HealthEvent> readHealthEvent(std::string_view text) {
  // An event is a flat object of at most ten members, so these limits leave room while keeping the
  // parse small.
  if (auto shape = checkJsonShape(text, {.depth = 2, .members = 16, .values = 64, .bytes = 4096});
      !shape) {
    return fail(shape.error());
  }
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("an event is not JSON", ErrorKind::Invalid);
  return eventFromJson(j);
}

Result<std::vector<HealthEvent>> readHealthReport(std::string_view text) {
  // The cheapest check comes first, before anything walks through the text.
  if (text.size() > kMaxHealthReportBytes)
    return fail("a report is at most 256 KiB", ErrorKind::Invalid);
  if (auto shape =
          checkJsonShape(text, {.depth = 3, .members = 16, .values = 16 * kMaxHealthEvents + 2});
      !shape) {
    return fail(wrap("report refused: ", shape.error()));
  }
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return fail("a report must be a JSON object", ErrorKind::Invalid);
  // The order matters: operator[] on a const object must not be used with an absent key, so
  // contains() guards it.
  if (j.size() != 1 || !j.contains("events") || !j["events"].is_array()) {
    return fail("a report is {\"events\": [...]} and nothing else", ErrorKind::Invalid);
  }
  const json& list = j["events"];
  if (list.empty() || list.size() > kMaxHealthEvents)
    return fail("a report holds 1 to 1000 events", ErrorKind::Invalid);
  std::vector<HealthEvent> out;
  out.reserve(list.size());
  // One bad event refuses the whole report, and no partial list is returned. The message counts
  // from 1, so a fault in list[0] is reported as "event 1".
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto e = eventFromJson(list[i]);
    if (!e) return fail(wrap("event " + std::to_string(i + 1) + ": ", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace orvo::models
