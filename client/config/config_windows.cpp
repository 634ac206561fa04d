/*
 * Takes the settings base from LOCALAPPDATA alone, with no fallback.
 */
#include "client/config/config.h"
#include "base/platform/files.h"

namespace orvo::config {

std::string settingsBaseFromEnvironment() { return platform::environment("LOCALAPPDATA"); }

}  // namespace orvo::config
