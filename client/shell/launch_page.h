#pragma once

// How a browser started by the launcher reaches the pages without their address on its command
// line, which every user of the machine can read (/proc/<pid>/cmdline): the address, with its
// per-run secret, goes into a small page in a folder of the player's that only the player can
// read, and the browser is given that page's file address.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orvo::shell {

// Writes the page that takes the browser on to `address` into `folder` (this user's alone: made,
// or set, 0700; a link there replaced; another user's refused), readable by this user alone;
// returns its path.
[[nodiscard]] Result<std::filesystem::path> writeLaunchPage(const std::filesystem::path& folder,
                                                            const std::string& address);

// The file: address of a local file, its bytes outside the unreserved set percent-encoded.
[[nodiscard]] std::string fileAddress(const std::filesystem::path& file);

}  // namespace orvo::shell
