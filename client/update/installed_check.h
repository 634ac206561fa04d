#pragma once

// What differs between a folder and a manifest: the check that starts every update.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/version_info.h"

namespace orvo {

struct InstalledCheck {
  std::filesystem::path folder;  // the manifest's paths are below it
  // The install record to trust and write anew; none: every file is hashed and nothing is kept.
  std::optional<std::filesystem::path> record_file;
  bool full = false;   // hash every file whatever the record says ("Verify files")
  std::string target;  // named in the log
};

// The entries whose installed file is missing or differs, in manifest order. Files are hashed on
// every core, except those the install record vouches for (same size, times and file identity as
// when they were last hashed). A link, FIFO, device or hard link where a file belongs is never
// read and counts as differing. Fails on a manifest path that leaves the folder, or on the first
// file that exists but cannot be read.
[[nodiscard]] Result<std::vector<models::FileInfo>> filesThatDiffer(
    const InstalledCheck& check, const std::vector<models::FileInfo>& entries);

}  // namespace orvo
