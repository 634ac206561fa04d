#include "base/platform/installed_apps_entry.h"

namespace orvo::platform {

// Packages on Linux are the package manager's to list.
Result<bool> refreshInstalledAppsEntry(const std::filesystem::path&, std::string_view) { return false; }

}  // namespace orvo::platform
