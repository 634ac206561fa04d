#pragma once

// Where a manifest entry may be written: inside its target folder and nowhere else, on every
// platform, whatever the service sends.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/version_info.h"

namespace orvo {

// The entry's local path below `folder`, cleaned. Refuses (ErrorKind::Invalid) an empty path,
// an absolute one (a root, a drive, a UNC prefix), one whose cleaned form leaves the folder, and
// names Windows reads as something else or refuses: a ':' stream or drive, a device name (CON,
// NUL, COM1, LPT1, LPT¹...) with or without an extension, a name ending in a dot or a space, a
// control character or one of < > " | ? *. These hold on every platform: a release must install
// on Windows.
[[nodiscard]] Result<std::filesystem::path> confinedPath(const std::filesystem::path& folder,
                                                         const std::string& manifest_path);

// The name of the installed manifest in a target's folder.
inline constexpr const char* kInstalledManifest = "version.json";

// Refuses (ErrorKind::Invalid) a manifest two of whose entries name one file where names compare
// without case ("Data/A.pak" and "data/a.pak"), or one of which names the installed manifest
// ("VERSION.JSON"). The error names the entry.
[[nodiscard]] Result<void> checkManifestNames(const std::vector<models::FileInfo>& files);

// Refuses (ErrorKind::Invalid, with the messages above) a release's file paths ('/' between their
// parts) that a launcher would refuse or read otherwise: what confinedPath and checkManifestNames
// refuse, a backslash, and a path that is not its own cleaned form.
[[nodiscard]] Result<void> checkPublishable(const std::vector<std::string>& paths);

}  // namespace orvo
