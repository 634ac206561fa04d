#pragma once

// The facts of an open file, Windows sources only.

#include <windows.h>

#include <optional>

#include "base/platform/files.h"

namespace orvo::platform::detail {

// Nothing when Windows cannot tell them.
inline std::optional<FileFacts> factsOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  // File times count 100 ns steps from 1601.
  constexpr std::int64_t kUnixEpoch = 116444736000000000;
  auto ns = [](LARGE_INTEGER t) { return (t.QuadPart - kUnixEpoch) * 100; };
  return FileFacts{
      .size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modified = ns(basic.LastWriteTime),
      .changed = ns(basic.ChangeTime),
      .volume = info.dwVolumeSerialNumber,
      .identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace orvo::platform::detail
