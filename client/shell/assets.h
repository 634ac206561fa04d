#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace orvo::shell {

// One file of the packed pages, compiled into the executable.
struct PageAsset {
  std::string_view path;  // relative to the page root: "index.html", "assets/index-ab12.js"
  std::string_view content_type;
  std::string_view data;
};

// Every packed page file, sorted by path.
[[nodiscard]] std::span<const PageAsset> pageAssets();

// The file at `path` ("" and "/" mean index.html; a leading "/" is ignored), or nothing.
[[nodiscard]] std::optional<PageAsset> findPageAsset(std::string_view path);

}  // namespace orvo::shell
