#pragma once

// Health reports as a launcher sends them, for the tests that feed the service's health rule.

#include <string>
#include <vector>

#include "models/health_event.h"

namespace orvo::test {

// A report body of `sessions` game runs of tolvenar `version` that ended `outcome`, a minute each.
inline std::string sessionsReport(const std::string& version, const std::string& outcome,
                                  int sessions) {
  const models::HealthEvent session{.kind = models::HealthKind::Session,
                                    .target = "tolvenar",
                                    .version = version,
                                    .outcome = outcome,
                                    .seconds = 60};
  return models::healthReportText(std::vector<models::HealthEvent>(sessions, session));
}

}  // namespace orvo::test
