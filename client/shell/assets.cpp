/*
 * Finds a packed page for a URL path by binary search, which relies on pageAssets() being sorted
 * by path.
 */
#include "client/shell/assets.h"

#include <algorithm>

namespace orvo::shell {

std::optional<PageAsset> findPageAsset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  auto assets = pageAssets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const PageAsset& a, std::string_view p) { return a.path < p; });
  // A missing path lands on the next larger one or the end.
  if (it == assets.end() || it->path != path) return std::nullopt;
  return *it;
}

}  // namespace orvo::shell
