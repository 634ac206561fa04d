#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/packed_files.h"

namespace orvo::shell {

// One file of the packed pages, compiled into the executable.
using PageAsset = PackedFile;

// Every packed page file, sorted by path.
[[nodiscard]] std::span<const PageAsset> pageAssets();

// The file at `path` ("" and "/" mean index.html; a leading "/" is ignored), or nothing.
[[nodiscard]] inline std::optional<PageAsset> findPageAsset(std::string_view path) {
  return findPackedFile(pageAssets(), path);
}

}  // namespace orvo::shell
