/*
 * Finds the version text inside a launcher executable and refuses a release published under
 * another version. checkLauncherRelease tries two fixed file names in the release folder and
 * passes each one present to builtLauncherVersion, which scans it block by block for the mark. A
 * read error is passed on, while an executable without the mark is let through.
 */
#include "service/launcher_release.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/path_text.h"

namespace orvo::service {

namespace fs = std::filesystem;

Result<std::optional<std::string>> builtLauncherVersion(const fs::path& executable) {
  std::ifstream in(executable, std::ios::binary);
  if (!in) return fail("cannot read " + pathText(executable), ErrorKind::Io);
  // Read in blocks that overlap by the mark and the longest version, so a mark across two blocks
  // is found whole.
  constexpr std::size_t kBlock = 1 << 20;
  constexpr std::size_t kKeep = kLauncherVersionMark.size() + 128;
  std::vector<char> buffer;
  for (;;) {
    const std::size_t kept = buffer.size();
    buffer.resize(kept + kBlock);
    in.read(buffer.data() + kept, static_cast<std::streamsize>(kBlock));
    // Cut to what was really read, so the search does not run into the zero bytes that resize
    // added.
    buffer.resize(kept + static_cast<std::size_t>(in.gcount()));
    const bool last = !in;
    auto at = std::search(buffer.begin(), buffer.end(), kLauncherVersionMark.begin(),
                          kLauncherVersionMark.end());
    if (at != buffer.end()) {
      auto start = at + static_cast<std::ptrdiff_t>(kLauncherVersionMark.size());
      auto end = std::find(start, buffer.end(), '\n');
      // With no line feed yet, the version may go on in the next block, so the tail is kept and
      // searched again. At the end of the file, what follows the mark counts as the version.
      if (end != buffer.end() || last) return std::optional<std::string>(std::string(start, end));
    }
    if (last) return std::optional<std::string>();
    if (buffer.size() > kKeep)
      buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kKeep));
  }
}

Result<void> checkLauncherRelease(const fs::path& folder, std::string_view target,
                                  std::string_view version) {
  if (target != kLauncherTarget) return {};
  for (const char* name : {"orvo-updater-client", "orvo-updater-client.exe"}) {
    const fs::path executable = folder / name;
    std::error_code ec;
    // A release may hold one of the two names, both or neither; those absent are skipped.
    if (!fs::is_regular_file(executable, ec)) continue;
    auto built = builtLauncherVersion(executable);
    if (!built) return fail(built.error());
    // A build without a version calls itself "dev".
    const std::string built_as = *built && (*built)->empty() ? "dev" : built->value_or("");
    if (*built && built_as != version) {
      return fail(std::string(name) + " in " + pathText(folder) + " was built as version " +
                      built_as + ", not " + std::string(version) +
                      ": launchers would be offered this release again after every update",
                  ErrorKind::Invalid);
    }
  }
  return {};
}

}  // namespace orvo::service
