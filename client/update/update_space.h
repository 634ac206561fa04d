#pragma once

// How much room an update needs on the game folder's volume, decided before any byte is written.

#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

struct FileSpace {
  std::int64_t size = 0;      // the new content
  std::int64_t kept = 0;      // bytes of it already there from an interrupted download
  std::int64_t replaced = 0;  // the installed file it replaces (0: none)
};

struct SpaceNeed {
  std::int64_t to_fetch = 0;  // bytes to download
  std::int64_t peak = 0;      // the most room in use beyond today's at any moment
};

// Files are installed one after another, each written whole beside the file it replaces, whose
// room is free again once it is replaced.
[[nodiscard]] SpaceNeed spaceNeeded(const std::vector<FileSpace>& files);

// A size as the player reads it: "512 B", "1.5 KiB", "3.0 GiB".
[[nodiscard]] std::string sizeText(std::int64_t bytes);

}  // namespace orvo
