#pragma once

// What the publisher dashboard's pages show, as JSON made from the stores: the releases and
// channels of a target with each channel's health hour by hour, and the crash reports grouped by
// fault. The pages draw it; nothing here decides anything the admin tool does not.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/crash_groups.h"
#include "service/crash_store.h"
#include "service/health/health_rule.h"
#include "service/health/health_store.h"
#include "service/release_store.h"

namespace orvo::service {

struct TargetViewOptions {
  std::string target;
  std::int64_t hours = 168;  // the charts' span, ending with `now_hour`
  std::int64_t now_hour = 0;
};

// {"target", "releases": [{"version", "published"}], "channels": [{"name", "private", "current",
// "previous", "percent", "paused", "pause_reason", "rolling_out", "health": {"current",
// "previous", "sources", "rule": {"state", "reason"}}, "hours": [...], "series": {VERSION:
// {"sessions": [...], "crashes": [...], ...}}}]}. ErrorKind::NotFound for a target without
// releases.
[[nodiscard]] Result<nlohmann::json> targetView(ReleaseStore& releases, HealthStore& health,
                                                const HealthRule& rule,
                                                const TargetViewOptions& options);

// {"groups": [{"signature", "reports", "by_version": {VERSION: n}, "newest"}]}, the largest first.
[[nodiscard]] nlohmann::json crashGroupsView(const std::vector<CrashGroup>& groups);
// One report as the dashboard reads it: {"id", "received_at", "target", "version", "date", "log"}.
[[nodiscard]] nlohmann::json crashView(const StoredCrashReport& report);

}  // namespace orvo::service
