#pragma once

// The facts of a file as stat gives them, Linux sources only.

#include <sys/stat.h>

#include "base/platform/files.h"

namespace orvo::platform::detail {

inline FileFacts factsOf(const struct stat& st) {
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileFacts{.size = static_cast<std::int64_t>(st.st_size),
                   .modified = ns(st.st_mtim),
                   .changed = ns(st.st_ctim),
                   .volume = static_cast<std::uint64_t>(st.st_dev),
                   .identity = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace orvo::platform::detail
