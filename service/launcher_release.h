#pragma once

// A launcher release is offered to launchers by its version; the launcher compares that with the
// version it was built as. A release whose executable was built as another version would be
// offered again after every self-update, forever: publish and push refuse it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo::service {

// The update target of the launcher itself.
inline constexpr std::string_view kLauncherTarget = "orvo-updater-client";
// What a launcher executable carries before the version it was built as, up to a line feed.
inline constexpr std::string_view kLauncherVersionMark = "ORVO-LAUNCHER-VERSION=";

// The version `executable` says it was built as; none when it says none (a launcher built before
// it did, or another program).
[[nodiscard]] Result<std::optional<std::string>> builtLauncherVersion(
    const std::filesystem::path& executable);

// Refuses (ErrorKind::Invalid) a release `version` of the launcher target whose launcher
// executable in `folder` (orvo-updater-client or orvo-updater-client.exe) was built as another
// version. Any other target passes.
[[nodiscard]] Result<void> checkLauncherRelease(const std::filesystem::path& folder,
                                                std::string_view target, std::string_view version);

}  // namespace orvo::service
