/*
 * Works out from a target's channel list which releases are offered and to what share of installs,
 * and turns that list to and from its stored JSON. parseChannels produces the ChannelState values,
 * withRelease and movedChannel take them by value and return the changed copy, and channelsText
 * writes them out again; the other functions read the list without changing it. Much of this rests
 * on rollingOut(): a channel is split between two releases while it has a previous one and is
 * paused or below 100 percent.
 */
#include "service/channels.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace orvo::service {

using json = nlohmann::json;

std::vector<std::string> ChannelState::offered() const {
  if (rollingOut()) return {current, previous};
  return {current};
}

unsigned rolloutBucket(std::string_view target, std::string_view version, std::string_view install_id) {
  return models::rolloutBucket(target, version, install_id);
}

models::Rollout ChannelState::rollout() const {
  return {.channel = name,
          .current = current,
          .previous = previous,
          .percent = percent,
          .paused = paused};
}

std::string offeredVersion(std::string_view target, const ChannelState& state, const Offer& offer) {
  return models::chooseRelease(target, state.rollout(), offer.install_id, offer.installed);
}

std::vector<ChannelState> withRelease(std::vector<ChannelState> channels, const std::string& name,
                                      const std::string& version, int percent, bool is_private) {
  ChannelState* channel = nullptr;
  for (auto& c : channels) {
    if (c.name == name) channel = &c;
  }
  if (!channel) channel = &channels.emplace_back(ChannelState{.name = name, .is_private = is_private});
  // The old current must be saved before it is overwritten. With current 1.2 and previous 1.1,
  // putting out 1.3 at 10 percent leaves current 1.3 and previous 1.2, and 1.1 is dropped. A
  // channel just made has an empty current, so its previous stays empty and rollingOut() is false
  // whatever the percentage.
  channel->previous = channel->current;
  channel->current = version;
  channel->percent = percent;
  channel->paused = false;
  channel->pause_reason.clear();
  return channels;
}

std::map<std::string, std::vector<std::string>> offersByVersion(const std::vector<ChannelState>& channels) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : channels) {
    for (const auto& v : c.offered()) out[v].push_back(c.name);
  }
  return out;
}

SignedShares sharesByVersion(const std::vector<ChannelState>& channels) {
  SignedShares out;
  for (const auto& c : channels) {
    // A finished rollout gets no entry, but one paused at 100 percent with a previous release
    // does.
    if (c.rollingOut()) out[c.current][c.name] = c.percent;
  }
  return out;
}

bool widensShares(const SignedShares& signed_shares, const std::vector<ChannelState>& before,
                  const std::vector<ChannelState>& after) {
  const SignedShares had = sharesByVersion(before);
  const auto share = [](const SignedShares& shares, const std::string& version,
                        const std::string& channel) -> std::optional<int> {
    auto v = shares.find(version);
    if (v == shares.end()) return std::nullopt;
    auto c = v->second.find(channel);
    return c == v->second.end() ? std::nullopt : std::optional<int>(c->second);
  };
  for (const auto& [version, by_channel] : sharesByVersion(after)) {
    for (const auto& [channel, percent] : by_channel) {
      std::optional<int> limit = share(signed_shares, version, channel);
      // The earlier state counts only where the signed shares have no entry for this version and
      // channel, so a signed limit wins even if the channel stood higher before.
      if (!limit) limit = share(had, version, channel);
      // With a limit of 20, a share of 25 widens, while 20 or 10 does not. A rollout with no limit
      // in either place counts as widening.
      if (!limit || percent > *limit) return true;
    }
  }
  return false;
}

json rolloutStates(std::string_view target, const std::vector<ChannelState>& channels) {
  json out = json::object();
  for (const auto& c : channels) {
    if (!c.rollingOut()) continue;
    out[std::string(target) + "/" + c.name] = {
        {"version", c.current}, {"percent", c.percent}, {"paused", c.paused}};
  }
  return out;
}

std::string latestOffered(std::string_view target, const std::vector<ChannelState>& channels) {
  const ChannelState* live = findChannel(channels, kLiveChannel);
  return live ? offeredVersion(target, *live, {}) : std::string();
}

Result<ChannelState> movedChannel(ChannelState state, ChannelMove move, const std::string& to) {
  // rollingOut() needs a previous release, so without one a pause would hold nobody back.
  if (move == ChannelMove::Pause && state.previous.empty()) {
    return fail("channel " + state.name + " has no earlier release to keep the other installs on",
                ErrorKind::Invalid);
  }
  if (move == ChannelMove::Revert) {
    // The release taken back is offered nowhere.
    state.current = to;
    // With no previous release rollingOut() is false, and offered() names just `to`.
    state.previous.clear();
    state.percent = 100;
  }
  // Resume leaves both releases and the percentage alone, so the rollout goes on at the share it
  // had.
  state.paused = move == ChannelMove::Pause;
  state.pause_reason.clear();
  return state;
}

const ChannelState* findChannel(const std::vector<ChannelState>& channels, std::string_view name) {
  for (const auto& c : channels) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Result<std::vector<ChannelState>> parseChannels(std::string_view text) {
  try {
    auto read = readJson(text);
    if (!read) return fail(wrap("the channels are not readable: ", read.error()));
    const json doc = std::move(*read);
    std::vector<ChannelState> out;
    // at() throws when a required key is absent, and the handler below turns that into an Invalid
    // error. value() falls back to its default for an absent key.
    for (const auto& c : doc.at("channels")) {
      ChannelState s;
      s.name = c.at("name").get<std::string>();
      s.is_private = c.value("private", false);
      s.current = c.at("current").get<std::string>();
      s.previous = c.value("previous", "");
      s.percent = c.value("percent", 100);
      s.paused = c.value("paused", false);
      s.pause_reason = c.value("pause_reason", "");
      if (!isChannelName(s.name) || s.current.empty() || s.percent < 0 || s.percent > 100) {
        return fail("a channel entry is not valid: " + c.dump(), ErrorKind::Invalid);
      }
      out.push_back(std::move(s));
    }
    return out;
  } catch (const json::exception& e) {
    return fail(std::string("the channels are unreadable: ") + e.what(), ErrorKind::Invalid);
  }
}

std::string channelsText(const std::vector<ChannelState>& channels) {
  json list = json::array();
  for (const auto& c : channels) {
    // The optional keys are left out exactly when parseChannels would fill in the same value by
    // default, so the two must be changed together. A pause reason is written only while the
    // channel is paused.
    json entry = {{"name", c.name}, {"current", c.current}, {"percent", c.percent}};
    if (c.is_private) entry["private"] = true;
    if (!c.previous.empty()) entry["previous"] = c.previous;
    if (c.paused) entry["paused"] = true;
    if (c.paused && !c.pause_reason.empty()) entry["pause_reason"] = c.pause_reason;
    list.push_back(std::move(entry));
  }
  return json{{"channels", std::move(list)}}.dump(2) + "\n";
}

}  // namespace orvo::service
