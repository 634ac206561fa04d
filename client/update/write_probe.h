#pragma once

// Whether an update may write where it must, found out before it downloads anything: a folder
// under Program Files without rights, one that Controlled Folder Access guards, a read-only
// drive or a folder of another user otherwise fail only at the first file, after the download.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orvo {

// Creates and removes a small file in `folder` (or, while it does not exist yet, in the nearest
// folder above it that does). Fails with a message that names the folder, says why and what the
// player can do; `what` names the folder for the player ("game folder", "launcher folder").
[[nodiscard]] Result<void> probeWritable(const std::filesystem::path& folder, const std::string& what);

}  // namespace orvo
