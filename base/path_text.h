#pragma once

// File names as text. Everything inside the launcher (JSON, TOML, the log, the pages) is UTF-8;
// a path's own encoding is the platform's (UTF-16 on Windows), and the standard library's narrow
// conversions follow the ANSI code page there, which loses characters. These two never do.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

// The path as UTF-8 text (on Linux: its bytes as they are).
[[nodiscard]] std::string pathText(const std::filesystem::path& path);

// The path as UTF-8 text with '/' between its parts on every platform.
[[nodiscard]] std::string genericPathText(const std::filesystem::path& path);

// The path that UTF-8 text names (on Linux: the bytes as they are).
[[nodiscard]] std::filesystem::path pathFromText(std::string_view text);

// Whether `text` is well-formed UTF-8 (no stray continuation bytes, overlong forms, surrogates or
// code points past U+10FFFF): what JSON, TOML and Windows' names can hold.
[[nodiscard]] bool isUtf8(std::string_view text);

// On Windows the extended-length form of a path (\\?\C:\... or \\?\UNC\server\share\...),
// which Windows' file calls take beyond 260 characters whatever the system's long-path setting;
// made absolute and cleaned first, since Windows cleans no such path. Elsewhere the path as it is.
[[nodiscard]] std::filesystem::path extendedPath(const std::filesystem::path& path);

}  // namespace orvo
