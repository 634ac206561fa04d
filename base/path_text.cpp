#include "base/path_text.h"

#include <algorithm>

namespace orvo {

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string genericPathText(const std::filesystem::path& path) {
  // Not generic_u8string(): the C++ library of mingw-w64 (GCC 12) encodes that one twice.
  std::string text = pathText(path);
  if constexpr (std::filesystem::path::preferred_separator == L'\\') {
    std::replace(text.begin(), text.end(), '\\', '/');
  }
  return text;
}

std::filesystem::path pathFromText(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace orvo
