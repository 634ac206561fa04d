#pragma once

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

namespace orvo::service {

// The identity of a file's current version, for caching files that are only ever replaced by a
// rename: a new inode, size or change time means new contents, even when two changes fall within
// one tick of the file system's clock.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};

  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// How often a store over files looks whether another process changed them.
inline constexpr auto kRecheck = std::chrono::milliseconds(1);

[[nodiscard]] inline FileStamp fileStamp(const char* file) {
  struct stat st {};
  if (::stat(file, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}
[[nodiscard]] inline FileStamp fileStamp(const std::filesystem::path& file) { return fileStamp(file.c_str()); }

}  // namespace orvo::service
