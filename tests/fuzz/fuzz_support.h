#pragma once

// What the fuzz targets share: a quiet log, a scratch folder of the process's own, and the input
// cut into the pieces a target feeds its parser one after another.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::fuzz {

// Turns the log off (a parser's warnings would be most of a run's time) once per process.
void quietLog();

// Ends the run as a finding, saying which promise of the code under test `input` broke.
[[noreturn]] void fault(const char* what);

// An empty folder for this process, made on first use and removed when it ends.
const std::filesystem::path& scratch();

// Empties `folder` (made when missing) so that one input's files never reach the next.
void clearFolder(const std::filesystem::path& folder);

void writeFile(const std::filesystem::path& file, std::string_view bytes);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`; the seeds and dictionaries use the same one.
std::vector<std::string_view> pieces(std::string_view input, std::string_view separator = "\n--\n");

}  // namespace orvo::fuzz
