#pragma once

// Where a manifest entry may be written: inside its target folder and nowhere else, on every
// platform, whatever the service sends.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orvo {

// The entry's local path below `folder`, cleaned. Refuses (ErrorKind::Invalid) an empty path,
// an absolute one (a root, a drive, a UNC prefix), one whose cleaned form leaves the folder, and
// names Windows reads as something else: a ':' stream or drive, a device name (CON, NUL, COM1,
// LPT1...) with or without an extension, a name ending in a dot or a space.
[[nodiscard]] Result<std::filesystem::path> confinedPath(const std::filesystem::path& folder,
                                                         const std::string& manifest_path);

}  // namespace orvo
