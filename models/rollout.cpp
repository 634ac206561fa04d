/*
 * Picks one of two releases for an install by hashing, and carries the settings for that choice as
 * JSON. No state is kept: the same target, release and id give the same bucket wherever it is
 * computed, so raising the share only adds installs. The choice relies on a percent from 0 to 100,
 * which the reader enforces.
 */
#include "models/rollout.h"

#include <nlohmann/json.hpp>

#include "base/json_shape.h"
#include "base/sha256.h"
#include "models/channel_name.h"

namespace orvo::models {

unsigned rolloutBucket(std::string_view target, std::string_view version,
                       std::string_view install_id) {
  // The line breaks keep the parts apart, so "ab" with "c" hashes differently from "a" with "bc".
  // Hashing the version too draws a new bucket for each release.
  Sha256 h;
  h.update(target);
  h.update("\n");
  h.update(version);
  h.update("\n");
  h.update(install_id);
  const auto d = h.digest();
  std::uint64_t n = 0;
  // Taking the high byte first makes the number independent of the machine's byte order. A value
  // of 12345 gives bucket 2345.
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[i];
  return static_cast<unsigned>(n % 10000);
}

std::string chooseRelease(std::string_view target, const Rollout& rollout,
                          std::string_view install_id, std::string_view installed) {
  // Tested before the pause and the id, so an install that already has the release keeps it even
  // when the share is lowered.
  if (!rollout.partial() || installed == rollout.current) return rollout.current;
  // A paused rollout keeps the installs that have the release on it and reaches nobody else.
  if (rollout.paused || install_id.empty()) return rollout.previous;
  // Bucket 2345 is inside at 24 percent (below 2400) and outside at 23 (not below 2300).
  const bool inside = rolloutBucket(target, rollout.current, install_id) <
                      static_cast<unsigned>(rollout.percent) * 100;
  return inside ? rollout.current : rollout.previous;
}

std::string rolloutText(const Rollout& r) {
  nlohmann::ordered_json j = {{"channel", r.channel}, {"current", r.current}};
  // Without these members the reader's defaults lead to the same choice, `current` for everyone.
  if (r.partial()) {
    j["previous"] = r.previous;
    j["percent"] = r.percent;
    j["paused"] = r.paused;
  }
  return j.dump();
}

Result<Rollout> readRollout(std::string_view text) {
  if (auto shape = checkJsonShape(text, {.depth = 2, .members = 16, .values = 32, .bytes = 4096});
      !shape) {
    return fail(wrap("a rollout is refused: ", shape.error()));
  }
  // With exceptions off, malformed text gives a discarded value, which is no object and fails the
  // next test.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return fail("a rollout is a JSON object", ErrorKind::Invalid);
  Rollout r;
  const auto text_of = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.channel = text_of("channel");
  r.current = text_of("current");
  r.previous = text_of("previous");
  if (auto it = j.find("percent"); it != j.end()) {
    if (!it->is_number_integer())
      return fail("a rollout's percent is a whole number", ErrorKind::Invalid);
    r.percent = it->get<int>();
  }
  if (auto it = j.find("paused"); it != j.end()) {
    if (!it->is_boolean()) return fail("a rollout's paused is true or false", ErrorKind::Invalid);
    r.paused = it->get<bool>();
  }
  // A missing percent has kept its default of 100, while a missing release is empty and refused
  // here.
  if (!isChannelName(r.channel) || r.current.empty() || r.percent < 0 || r.percent > 100) {
    return fail("a rollout names a channel, its release and a share from 0 to 100",
                ErrorKind::Invalid);
  }
  return r;
}

}  // namespace orvo::models
