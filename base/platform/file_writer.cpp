#include "base/path_text.h"
#include "base/platform/file_writer.h"

namespace orvo::platform {
namespace {

constexpr std::string_view kResumeMark = ".orvo-resume-";

}  // namespace

std::filesystem::path FileWriter::resumableName(const std::filesystem::path& filename,
                                                std::string_view key) {
  // Sixteen hex digits of the hash tell contents apart; the full hash is checked at the end.
  return pathFromText("." + pathText(filename) + std::string(kResumeMark) +
                      std::string(key.substr(0, 16)));
}

bool FileWriter::isResumable(const std::filesystem::path& name) {
  const std::string n = pathText(name.filename());
  return n.starts_with('.') && n.find(kResumeMark) != std::string::npos;
}

}  // namespace orvo::platform
