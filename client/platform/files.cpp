/*
 * Makes a folder and its missing parents: collects them walking up, then creates them top down.
 */
#include "client/platform/files.h"

#include <vector>

namespace orvo::platform {

Result<void> makeDirectories(const std::filesystem::path& path, int mode) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = path; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent; without this the walk would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = makeDirectory(*it, mode); !r) return r;
  }
  return {};
}

}  // namespace orvo::platform
