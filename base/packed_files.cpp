/*
 * Normalises the requested path, then finds it by binary search, so entries out of path order can
 * be missed.
 */
#include "base/packed_files.h"

#include <algorithm>

namespace orvo {

std::optional<PackedFile> findPackedFile(std::span<const PackedFile> files, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const PackedFile& f, std::string_view p) { return f.path < p; });
  // The search yields the first path not less than the request, so a missing "a.js" may land on
  // "b.js".
  if (it == files.end() || it->path != path) return std::nullopt;
  return *it;
}

}  // namespace orvo
