#pragma once

// What `releases health` prints: per channel of a target, its release's figures beside the
// release before it, over the same hours, and what the rule makes of them.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/health/health_rule.h"
#include "service/health/health_store.h"
#include "service/release_store.h"

namespace orvo::service {

struct HealthReportOptions {
  std::string target;
  std::optional<std::string> channel;  // every channel of the target when not given
  std::optional<std::int64_t> hours;   // since each release's first event when not given
  HealthRule rule;
  std::int64_t now_hour = 0;
};

[[nodiscard]] Result<std::string> healthReport(HealthStore& health, ReleaseStore& releases,
                                               const HealthReportOptions& options);

}  // namespace orvo::service
