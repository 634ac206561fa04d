/*
 * Turns a manifest path into a local one by splitting it at both slash kinds and resolving "." and
 * ".." on the text alone, without touching the disk. Each remaining name is checked before it is
 * kept, and the folder is joined only once the whole path has passed.
 */
#include "client/update_paths.h"

#include <algorithm>
#include <vector>
#include "base/path_text.h"

namespace orvo {
namespace {

bool isDeviceName(std::string_view part) {
  // Cutting at the first dot makes "nul.tar.gz" count as NUL, since Windows ignores what follows.
  std::string base(part.substr(0, part.find('.')));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == device) return true;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      ((base[3] >= '0' && base[3] <= '9') || base[3] == '\xB9' || base[3] == '\xB2' || base[3] == '\xB3')) {
    return true;
  }
  return false;
}

Error refused(const std::string& path, const std::string& why) {
  return Error("refusing manifest path \"" + path + "\": " + why, ErrorKind::Invalid);
}

}  // namespace

Result<std::filesystem::path> confinedPath(const std::filesystem::path& folder,
                                           const std::string& manifest_path) {
  const std::string& p = manifest_path;
  if (p.empty()) return fail(refused(p, "empty path"));
  if (p.find('\0') != std::string::npos) return fail(refused(p, "NUL in path"));
  if (p.front() == '/' || p.front() == '\\') return fail(refused(p, "absolute path"));
  if (p.size() >= 2 && p[1] == ':') return fail(refused(p, "drive path"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = p.find_first_of("/\\", start);
    // On the last part `end` is npos; the huge length is clamped by substr to the rest of the
    // text.
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == ".") {
      // "a//b" and "a/./b" mean "a/b"
    } else if (part == "..") {
      // "a/../b" becomes "b", but in "a/../../b" the second ".." finds nothing left to drop and is
      // refused.
      if (parts.empty()) return fail(refused(p, "leaves the target folder"));
      parts.pop_back();
    } else {
      if (part.find(':') != std::string::npos) return fail(refused(p, "':' in a name"));
      if (part.back() == '.' || part.back() == ' ') return fail(refused(p, "name ends in a dot or space"));
      if (isDeviceName(part)) return fail(refused(p, "device name"));
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Reached by paths such as "a/.." or "./", which are not empty but cancel out to nothing.
  if (parts.empty()) return fail(refused(p, "names the target folder itself"));
  std::filesystem::path out = folder;
  for (const auto& part : parts) out /= pathFromText(part);
  return out;
}

}  // namespace orvo
