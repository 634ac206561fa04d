#include "base/path_text.h"

namespace orvo {

// Linux takes paths of any length as they are.
std::filesystem::path extendedPath(const std::filesystem::path& path) { return path; }

}  // namespace orvo
