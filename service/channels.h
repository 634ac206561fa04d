#pragma once

// The channels of a target and what each offers. "live" is the channel a launcher that names none
// gets. A channel offers its current release, during a staged rollout only to the installs whose
// bucket falls below the rollout's percentage, the previous release to the others; a paused
// rollout reaches nobody new. The buckets come from the install's random id and the release, so an
// install stays on its side of a rollout from check to check.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/channel_name.h"
#include "models/rollout.h"

namespace orvo::service {

inline constexpr std::string_view kLiveChannel = "live";

struct ChannelState {
  std::string name;
  // Seen only by keys that name the channel in their scopes.
  bool is_private = false;
  std::string current;   // the release the channel is moving to
  std::string previous;  // offered outside the rollout; empty: none
  int percent = 100;     // of installs offered `current`, 0 to 100
  bool paused = false;
  // Why the health rule paused it ("health: ..."); empty for a pause by hand.
  std::string pause_reason;

  // Whether `previous` is still offered to some installs.
  [[nodiscard]] bool rollingOut() const { return !previous.empty() && (paused || percent < 100); }
  // The releases the channel offers to somebody: `current`, and `previous` during a rollout.
  [[nodiscard]] std::vector<std::string> offered() const;
  // What launchers are told of it, to choose their side of the rollout themselves.
  [[nodiscard]] models::Rollout rollout() const;
};

struct Offer {
  std::string install_id;  // empty: a launcher that sends none, outside every partial rollout
  std::string installed;   // the version the install has, when it says
};

// The release `state` offers to the install: its `current` to installs inside the rollout and to
// those that already have it, `previous` to the others.
[[nodiscard]] std::string offeredVersion(std::string_view target, const ChannelState& state, const Offer& offer);
// The install's bucket for a release of the target, 0 to 9999 (hundredths of a percent).
[[nodiscard]] unsigned rolloutBucket(std::string_view target, std::string_view version, std::string_view install_id);

// The channels of one target as stored: {"channels": [{"name": ..., ...}]}.
[[nodiscard]] Result<std::vector<ChannelState>> parseChannels(std::string_view text);
[[nodiscard]] std::string channelsText(const std::vector<ChannelState>& channels);

// A channel's name: the rule the launcher checks too.
using models::isChannelName;

// `channels` with `version` put out on the channel `name` (made when new, private when
// `is_private`) to `percent` of its installs, the channel's release before it kept for the others:
// what a publish does.
[[nodiscard]] std::vector<ChannelState> withRelease(std::vector<ChannelState> channels, const std::string& name,
                                                    const std::string& version, int percent, bool is_private);
// The channels offering each version, as the signed metadata names them.
[[nodiscard]] std::map<std::string, std::vector<std::string>> offersByVersion(const std::vector<ChannelState>& channels);
// The share of its installs the current release of each partial rollout may reach, by version and
// channel: what the publisher's targets sign.
using SignedShares = std::map<std::string, std::map<std::string, int>>;
[[nodiscard]] SignedShares sharesByVersion(const std::vector<ChannelState>& channels);
// Whether `after` offers a release to more installs than `signed_shares` (what the targets sign)
// allow, or, for a release signed before shares were, than `before` did.
[[nodiscard]] bool widensShares(const SignedShares& signed_shares,
                                const std::vector<ChannelState>& before,
                                const std::vector<ChannelState>& after);
// The live state of the target's partial rollouts, as the online snapshot key signs it:
// {"<target>/<channel>": {"version", "percent", "paused"}}.
[[nodiscard]] nlohmann::json rolloutStates(std::string_view target,
                                           const std::vector<ChannelState>& channels);

// What live offers a launcher that sends no install id; empty without live.
[[nodiscard]] std::string latestOffered(std::string_view target, const std::vector<ChannelState>& channels);

// What a publisher does to a channel's rollout after it is out.
enum class ChannelMove {
  Pause,   // no install that lacks the new release gets it
  Resume,  // go on
  Revert,  // offer `to` to every install again, those that took the newer one included
};
// `state` moved so; a pause needs an earlier release to keep the other installs on
// (ErrorKind::Invalid).
[[nodiscard]] Result<ChannelState> movedChannel(ChannelState state, ChannelMove move,
                                                const std::string& to = {});

// The channel called `name`; null when there is none.
[[nodiscard]] const ChannelState* findChannel(const std::vector<ChannelState>& channels, std::string_view name);

}  // namespace orvo::service
