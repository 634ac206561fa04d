#pragma once

// A file that another program holds open (the game started outside the launcher, an editor)
// cannot be replaced: an update waits for it before fetching anything.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/version_info.h"

namespace orvo {

// Returns once no file of the update (files[i] at folder/paths[i]) is held by another program:
// true when it had to wait. While one is held, `waiting` is told its manifest path about once a
// second. Fails with "Update cancelled" once `cancel` is set.
[[nodiscard]] Result<bool> waitWhileHeld(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths,
    const std::vector<models::FileInfo>& files, const std::atomic<bool>& cancel,
    const std::function<void(const std::string& file)>& waiting);

}  // namespace orvo
