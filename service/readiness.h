#pragma once

// Whether this instance can serve: what a load balancer asks before it sends players here, and
// what the metrics describe of the releases it offers.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"
#include "service/metrics.h"
#include "service/stores.h"

namespace orvo::service {

// Ready when the data folder takes a write, the release store (the database with several
// instances) answers, and no role of the signed metadata has expired. The error says which.
[[nodiscard]] Result<void> checkReady(Stores& stores, std::chrono::system_clock::time_point now);

// The answers of /healthz (the process answers) and /readyz (checkReady; 503 with the reason when
// not ready), the same on the service's own address and on the metrics address.
struct CheckAnswer {
  unsigned status = 200;
  std::string text;
};
[[nodiscard]] CheckAnswer healthAnswer();
[[nodiscard]] CheckAnswer readyAnswer(Stores& stores, std::chrono::system_clock::time_point now);

// The metrics' figures of the moment: the rollouts of every target and the signed metadata's
// expiries (what cannot be read is left out).
[[nodiscard]] Metrics::Now metricsNow(Stores& stores, std::size_t connections,
                                      std::chrono::system_clock::time_point now);

}  // namespace orvo::service
