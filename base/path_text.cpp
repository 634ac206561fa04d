/*
 * Converts between filesystem paths and UTF-8 strings through the char8_t types, whose encoding is
 * UTF-8 on every platform, and tests bytes for well-formed UTF-8. The conversions do not call
 * isUtf8 themselves.
 */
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
  // A backslash is an ordinary character in a Linux file name, so it is replaced only where it is
  // the separator.
  if constexpr (std::filesystem::path::preferred_separator == L'\\') {
    std::replace(text.begin(), text.end(), '\\', '/');
  }
  return text;
}

std::filesystem::path pathFromText(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

bool isUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Tested before p[i] is read, so a sequence cut off by the end is refused.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Indexed by length; a smaller code is an overlong form. C0 AF decodes to 0x2F, below 0x80,
    // and is refused.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace orvo
