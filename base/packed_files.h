#pragma once

// Files built with the program and compiled into it (its pages), found by path.

#include <optional>
#include <span>
#include <string_view>

namespace orvo {

struct PackedFile {
  std::string_view path;  // relative to the files' root: "index.html", "assets/index-ab12.js"
  std::string_view content_type;
  std::string_view data;
};

// The file at `path` among `files` (sorted by path); "" and "/" mean index.html, a leading "/" is
// ignored.
[[nodiscard]] std::optional<PackedFile> findPackedFile(std::span<const PackedFile> files,
                                                       std::string_view path);

}  // namespace orvo
