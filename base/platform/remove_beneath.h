#pragma once

// Taking files away below a folder without any link leading the removal out of it: for an
// uninstall, which must take what the launcher put there and nothing that only a link names.

#include <filesystem>

#include "base/result.h"

namespace orvo::platform {

// Removes the file (or the link itself, never what it points to) at `relative` below `root`. A
// folder on the way that is a link or junction leading out of `root` is refused
// (ErrorKind::Invalid); a folder is not removed (ErrorKind::Invalid); nothing there is
// ErrorKind::NotFound. A read-only file is removed all the same.
[[nodiscard]] Result<void> removeBeneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Removes the folder at `relative` below `root` when it is empty and a real folder (not a link
// or junction). True when it went.
[[nodiscard]] bool removeEmptyFolderBeneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Whether `path` itself is a link, or on Windows a junction or other reparse point: something a
// walk over a folder must not enter.
[[nodiscard]] bool isLink(const std::filesystem::path& path);

}  // namespace orvo::platform
