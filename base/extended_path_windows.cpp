#include "base/path_text.h"

namespace orvo {

std::filesystem::path extendedPath(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  if (text.starts_with(LR"(\\?\)") || text.empty()) return path;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path;
  // The prefix turns off Windows' own normalising, so dots and forward slashes must go first.
  text = full.lexically_normal().make_preferred().wstring();
  if (text.starts_with(LR"(\\.\)")) return path;  // a device, not a file
  if (text.starts_with(LR"(\\)")) return std::filesystem::path(LR"(\\?\UNC\)" + text.substr(2));
  if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') return std::filesystem::path(LR"(\\?\)" + text);
  return path;
}

}  // namespace orvo
