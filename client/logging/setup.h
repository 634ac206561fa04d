#pragma once

#include "base/result.h"
#include "client/config/config.h"

namespace orvo::log {

// Points the process-wide logger at the configured log file (appending; "stdout" or a file that
// cannot be opened means the console form on standard output) and sets the minimum level from
// the settings. Problems fall back and are logged; it reports no error.
[[nodiscard]] Result<void> setupLogging(config::ConfigStore& store);

}  // namespace orvo::log
