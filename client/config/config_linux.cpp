/*
 * Picks the settings base: LOCALAPPDATA first, then an absolute XDG_DATA_HOME, then HOME plus
 * "/.local/share"; a relative XDG_DATA_HOME is passed over.
 */
#include "client/config/config.h"
#include "base/platform/files.h"

namespace orvo::config {

std::string settingsBaseFromEnvironment() {
  if (auto v = platform::environment("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = platform::environment("XDG_DATA_HOME"); !v.empty() && v.front() == '/') return v;
  if (auto home = platform::environment("HOME"); !home.empty()) return home + "/.local/share";
  return "";
}

}  // namespace orvo::config
