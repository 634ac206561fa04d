/*
 * Gives the fuzz targets their log switch, their way to report a finding, and helpers for scratch
 * files and for cutting input. The log level and the scratch folder are set once through
 * function-local statics, so later inputs in the same process reuse them.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/logging/log.h"

namespace orvo::fuzz {
namespace fs = std::filesystem;

void quietLog() {
  static const bool done = [] {
    log::setMinLevel(100);
    return true;
  }();
  (void)done;
}

void fault(const char* what) {
  std::fprintf(stderr, "==FAULT== %s\n", what);
  std::abort();
}

const fs::path& scratch() {
  static const fs::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvo-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  // Constructed after the folder path and therefore destroyed before it, so the path is still
  // valid when the removal runs.
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } remover;
  (void)remover;
  return folder;
}

void clearFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// There is at least one piece, even for empty input; a separator at the end adds an empty last
// piece.
std::vector<std::string_view> pieces(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = input.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  out.push_back(input);
  return out;
}

}  // namespace orvo::fuzz
