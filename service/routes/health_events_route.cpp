// Health events from launchers: each report checked whole, counted per release and hour, and then
// the rule asked about every staged rollout the report touched.

#include <ctime>
#include <map>
#include <set>

#include "base/logging/log.h"
#include "models/health_event.h"
#include "service/health/health_rule.h"
#include "service/routes/route_table.h"

namespace orvo::service {

namespace http = boost::beast::http;

namespace {

// Why `events` do not name releases of the service, channels their targets have and the caller
// sees; empty when they do.
std::string lies(const std::vector<models::HealthEvent>& events, const Exchange& ex,
                 ReleaseStore& releases) {
  // A report names a few releases many times over: each is looked up once.
  std::set<std::pair<std::string, std::string>> known;
  // A null pointer here means the target's channels could not be read; the check further down
  // treats it like a channel that was not found.
  std::map<std::string, std::shared_ptr<const std::vector<ChannelState>>> channels_of;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // Events are counted from 1 in the refusal: trouble with the element at index 0 reads "event
    // 1: ...".
    const std::string where = "event " + std::to_string(i + 1) + ": ";
    if (!known.contains({e.target, e.version})) {
      if (!releases.release(e.target, e.version))
        return where + "no release " + e.version + " of " + e.target;
      known.insert({e.target, e.version});
    }
    // The entry is added only for a target not met before, so ten events of one target read its
    // channels once.
    auto [it, added] = channels_of.try_emplace(e.target);
    if (added) {
      if (auto channels = releases.channels(e.target)) it->second = *channels;
    }
    const ChannelState* channel = it->second ? findChannel(*it->second, e.channel) : nullptr;
    // A channel hidden from the caller's key gets the same words as one that does not exist, so
    // the refusal does not tell the two apart.
    if (!channel || !ex.grant().sees(channel->name, channel->is_private)) {
      return where + "no channel " + e.channel + " of " + e.target;
    }
  }
  return {};
}

// Pauses the rollout on `channel` of `target` when its release does worse than the one before.
void judgeRollout(RouteContext& ctx, const std::string& target, const std::string& channel_name,
                  std::int64_t hour) {
  // Read again rather than passed on from the report's check, so the decision rests on the
  // channel's state after the events were counted.
  auto channels = ctx.stores.releases->channels(target);
  if (!channels) return;
  const ChannelState* channel = findChannel(**channels, channel_name);
  // A channel already paused is left alone, which keeps its stored pause reason and does not count
  // the pause again in the metrics.
  if (!channel || !channel->rollingOut() || channel->paused) return;
  auto verdict = assessChannel(*ctx.stores.health, target, *channel, ctx.health, std::nullopt, hour,
                               ctx.health.min_sources);
  if (!verdict) {
    log::error("Cannot judge a rollout's health")
        .str("target", target)
        .str("channel", channel_name)
        .err(verdict.error());
    return;
  }
  if (!verdict->pause) return;
  // The store hands out its channel states as const and shared, so the change is made on a copy
  // and goes in through setChannel.
  ChannelState paused = *channel;
  paused.paused = true;
  paused.pause_reason = "health: " + verdict->reason;
  if (auto r = ctx.stores.releases->setChannel(target, paused, std::nullopt); !r) {
    log::error("Cannot pause a rollout that does worse than the release before it")
        .str("target", target)
        .str("channel", channel_name)
        .err(r.error());
    return;
  }
  // Reached only once the store has taken the pause, so the metric leaves out pauses that failed.
  ctx.metrics.pausedForHealth();
  log::warn("Paused a rollout: its release does worse than the one before it")
      .str("target", target)
      .str("channel", channel_name)
      .str("version", channel->current)
      .str("previous", channel->previous)
      .str("reason", verdict->reason)
      .num("sessions", verdict->current.sessions)
      .num("crashes", verdict->current.crashes)
      .num("previousSessions", verdict->previous.sessions)
      .num("previousCrashes", verdict->previous.crashes)
      .num("updates", verdict->current.updates)
      .num("updatesFailed", verdict->current.updates_failed)
      .num("selfUpdates", verdict->current.self_updates)
      .num("rollbacks", verdict->current.rollbacks)
      .num("sourcesAtLeast", verdict->sources);
}

}  // namespace

void healthEventsRoute(Exchange& ex, RouteContext& ctx) {
  const Request& req = ex.request();
  const auto refuse = [&](const std::string& why) {
    ex.respond(jsonAnswer(req, http::status::bad_request, {{"message", why}}));
  };
  auto events = models::readHealthReport(req.body());
  if (!events) return refuse(events.error().text());
  // The whole report is checked before anything is counted: if the last of 20 events names an
  // unknown release, none of the 20 is added.
  if (auto why = lies(*events, ex, *ctx.stores.releases); !why.empty()) return refuse(why);
  // Whole hours since the epoch: 7199 seconds give 1, 7200 give 2. Counting and judging share this
  // one value, even if the clock passes the hour in between.
  const std::int64_t hour = static_cast<std::int64_t>(std::time(nullptr)) / 3600;
  if (auto r = ctx.stores.health->add(*events, ex.clientAddress(), hour); !r) {
    log::error("Cannot count health events").err(r.error());
    return ex.respond(jsonAnswer(req, http::status::internal_server_error,
                                 {{"message", "could not count the events"}}));
  }
  // A set, so that fifty events for one channel lead to one judgement of it, not fifty.
  std::set<std::pair<std::string, std::string>> touched;
  for (const auto& e : *events) {
    ctx.metrics.healthEvents(models::kindName(e.kind), e.outcome, 1);
    touched.insert({e.target, e.channel});
  }
  // Runs after the events are stored, so the rule can take them into account. A failure in here is
  // only logged: the events are already counted, and the caller still gets the accepted answer.
  for (const auto& [target, channel] : touched) judgeRollout(ctx, target, channel, hour);
  ex.respond(jsonAnswer(req, http::status::accepted, {{"counted", events->size()}}));
}

}  // namespace orvo::service
