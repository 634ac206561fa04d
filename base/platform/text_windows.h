#pragma once

// UTF-8 inside, UTF-16 at every Windows call: the two conversions, for Windows sources only.

#include <windows.h>

#include <string>
#include <string_view>

namespace orvo::platform {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
inline std::wstring toWide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
inline std::string fromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace orvo::platform
