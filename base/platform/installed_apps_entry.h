#pragma once

// The entry the Windows setup makes in the player's list of installed apps (under HKCU, never
// HKLM). The setup writes it; a launcher that updated itself brings its version and size along,
// so that "Installed apps" shows what is really there.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace orvo::platform {

// The entry's key below HKEY_CURRENT_USER; the setup's script names the same.
inline constexpr std::wstring_view kInstalledAppsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvoUpdaterClient";

// Sets DisplayVersion to `version` and EstimatedSize to the size of `folder` (KiB) in the entry,
// when there is one and its InstallLocation names `folder`: a launcher copied elsewhere, or one
// the setup did not install, changes nothing. True when the entry was brought up to date; always
// false where there is no such list (Linux).
[[nodiscard]] Result<bool> refreshInstalledAppsEntry(const std::filesystem::path& folder, std::string_view version);

}  // namespace orvo::platform
