/*
 * Creates folders with their missing parents through makeDirectory, and words the error for a file
 * that another program still holds.
 */
#include "base/platform/files.h"

#include <vector>

#include "base/path_text.h"

namespace orvo::platform {

Result<void> makeDirectories(const std::filesystem::path& path, int mode) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects missing folders from the deepest up: for a/b/c where only a exists, a/b/c and then
  // a/b, which the second loop creates in reverse.
  for (auto p = path; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so the walk would never end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = makeDirectory(*it, mode); !r) return r;
  }
  return {};
}

Error heldFileError(std::string_view verb, const std::filesystem::path& path, const std::string& holders,
                    long long waited_seconds) {
  return Error("cannot " + std::string(verb) + " " + pathText(path) + ": another program " +
                   (holders.empty() ? std::string("holds it") : "holds it: " + holders) + " (waited " +
                   std::to_string(waited_seconds) + " s); close it and update again",
               ErrorKind::Io);
}

}  // namespace orvo::platform
