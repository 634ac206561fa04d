#pragma once

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace orvo::service {

// The identity of a file's current version, for caching files that are only ever replaced by a
// rename: a new inode, size or change time means new contents, even when two changes fall within
// one tick of the file system's clock. Empty when the file cannot be seen.
[[nodiscard]] inline std::string fileStamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) +
         "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace orvo::service
