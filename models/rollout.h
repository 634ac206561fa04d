#pragma once

// Which release of a staged rollout an install takes: the same rule on the player's machine, which
// knows its own random id and tells it to no one, and on the service, for launchers built before
// that, which send the id.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo::models {

// A channel's rollout as the service tells it: `current` to `percent` of installs unless paused,
// `previous` to the others.
struct Rollout {
  std::string channel;
  std::string current;
  std::string previous;  // empty: no rollout, `current` for everyone
  int percent = 100;
  bool paused = false;

  [[nodiscard]] bool partial() const { return !previous.empty() && (paused || percent < 100); }
};

// The install's bucket for a release of the target, 0 to 9999 (hundredths of a percent).
[[nodiscard]] unsigned rolloutBucket(std::string_view target, std::string_view version,
                                     std::string_view install_id);

// `current` for installs that have it and for those whose bucket falls below the share (none while
// paused), `previous` for the others, and for an install without an id.
[[nodiscard]] std::string chooseRelease(std::string_view target, const Rollout& rollout,
                                        std::string_view install_id, std::string_view installed);

// {"channel", "current", "previous", "percent", "paused"}, as the service sends it.
[[nodiscard]] std::string rolloutText(const Rollout& rollout);
[[nodiscard]] Result<Rollout> readRollout(std::string_view text);

}  // namespace orvo::models
