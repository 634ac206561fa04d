/*
 * Adds up what an update downloads, finds the highest point of its extra disk use, and formats
 * byte counts.
 */
#include "client/update/update_space.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orvo {

SpaceNeed spaceNeeded(const std::vector<FileSpace>& files) {
  SpaceNeed need;
  std::int64_t in_use = 0;
  for (const auto& f : files) {
    const std::int64_t missing = std::max<std::int64_t>(0, f.size - f.kept);
    need.to_fetch += missing;
    in_use += missing;
    // Taken before the old file's room is given back: 100 bytes replacing 80, then 50 new ones,
    // puts 100, 20 and 70 in use, so the peak is 100.
    need.peak = std::max(need.peak, in_use);
    in_use -= f.replaced;
  }
  return need;
}

std::string sizeText(std::int64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(std::max<std::int64_t>(0, bytes));
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace orvo
