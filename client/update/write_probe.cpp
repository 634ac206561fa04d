/*
 * Climbs to the nearest existing folder and creates an empty file there, so missing rights surface
 * as an error now.
 */
#include "client/update/write_probe.h"

#include <random>

#include "base/path_text.h"
#include "base/platform/files.h"

namespace orvo {
namespace fs = std::filesystem;

Result<void> probeWritable(const fs::path& folder, const std::string& what) {
  fs::path existing = folder.empty() ? fs::path(".") : folder;
  std::error_code ec;
  // With only /a present, /a/b/c climbs through /a/b to /a; a root has no relative part and ends
  // the climb.
  while (!fs::exists(existing, ec) && existing.has_relative_path() && existing.has_parent_path() &&
         existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  const fs::path probe = existing / (".orvo-write-probe-" + std::to_string(std::random_device{}()));
  auto made = platform::createFileExclusive(probe, "", 0600);
  if (!made) {
    return fail("The " + what + " " + pathText(folder) + " cannot be written (" + made.error().text() +
                    "). Give your user the right to write there, allow the launcher in Windows' "
                    "Controlled Folder Access if it guards the folder, or choose a folder of your "
                    "own in the settings.",
                ErrorKind::Io);
  }
  // The result in `ec` is not examined: a probe that cannot be removed does not fail the check.
  fs::remove(probe, ec);
  return {};
}

}  // namespace orvo
