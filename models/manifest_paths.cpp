#include "models/manifest_paths.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/path_text.h"
#include "base/platform/file_writer.h"

namespace orvo {
namespace {

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return out;
}

bool isDeviceName(std::string_view part) {
  std::string base = asciiUpper(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == device) return true;
  }
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(base).substr(3);
  // COM0-9 and LPT0-9, and the superscript digits Windows counts too (UTF-8 of U+00B9, U+00B2,
  // U+00B3).
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Characters no Windows file name may hold: controls and < > : " / \\ | ? *.
bool hasReservedCharacter(std::string_view part) {
  return std::any_of(part.begin(), part.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
  });
}

Error refused(const std::string& path, const std::string& why) {
  return Error("refusing manifest path \"" + path + "\": " + why, ErrorKind::Invalid);
}

}  // namespace

Result<std::filesystem::path> confinedPath(const std::filesystem::path& folder,
                                           const std::string& manifest_path) {
  const std::string& p = manifest_path;
  if (p.empty()) return fail(refused(p, "empty path"));
  if (!isUtf8(p)) return fail(refused(p, "not UTF-8 text"));
  if (p.find('\0') != std::string::npos) return fail(refused(p, "NUL in path"));
  if (p.front() == '/' || p.front() == '\\') return fail(refused(p, "absolute path"));
  if (p.size() >= 2 && p[1] == ':') return fail(refused(p, "drive path"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = p.find_first_of("/\\", start);
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == ".") {
      // "a//b" and "a/./b" mean "a/b"
    } else if (part == "..") {
      if (parts.empty()) return fail(refused(p, "leaves the target folder"));
      parts.pop_back();
    } else {
      if (part.find(':') != std::string::npos) return fail(refused(p, "':' in a name"));
      if (hasReservedCharacter(part)) return fail(refused(p, "a control or reserved character in a name"));
      if (part.back() == '.' || part.back() == ' ') return fail(refused(p, "name ends in a dot or space"));
      if (isDeviceName(part)) return fail(refused(p, "device name"));
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.empty()) return fail(refused(p, "names the target folder itself"));
  std::filesystem::path out = folder;
  for (const auto& part : parts) out /= pathFromText(part);
  return out;
}

Result<void> checkManifestNames(const std::vector<models::FileInfo>& files) {
  // Windows and macOS compare names without case: two entries that differ only in case would
  // land in one file, and one named like the installed manifest would replace it.
  std::set<std::string> seen = {asciiUpper(kInstalledManifest)};
  for (const auto& f : files) {
    // The name as it would be written; a path refused outright is refused where it is used.
    auto cleaned = confinedPath({}, f.path);
    if (!cleaned) continue;
    const std::string key = asciiUpper(genericPathText(*cleaned));
    if (!seen.insert(key).second) {
      return fail(refused(f.path, "it names the same file as another entry"));
    }
  }
  return {};
}

Result<void> checkPublishable(const std::vector<std::string>& paths) {
  std::vector<models::FileInfo> files;
  for (const auto& p : paths) {
    auto cleaned = confinedPath({}, p);
    if (!cleaned) return fail(cleaned.error());
    // A backslash is a folder separator to every launcher: "a\b.txt" would install as "a/b.txt".
    if (p.find('\\') != std::string::npos) return fail(refused(p, "a backslash in a name"));
    if (genericPathText(*cleaned) != p) return fail(refused(p, "not in its plain form"));
    // Launchers take such a file for a download of their own that was cut off, and clear it
    // away before every update: it would be fetched again every second time.
    if (platform::FileWriter::isLeftover(*cleaned) || platform::FileWriter::isResumable(*cleaned)) {
      return fail(refused(p, "named as a launcher names its unfinished downloads"));
    }
    files.push_back({p, 0, "", 0});
  }
  return checkManifestNames(files);
}

}  // namespace orvo
