#pragma once

// The configuration file of `serve --config FILE`: TOML whose keys are the command line's option
// names, so that a packaged service is set up in a file and a command line can still say otherwise.

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvo::service {

// The file's options as (name, value) pairs in the file's order: a text or a whole number per
// key, or a list of texts for an option given more than once. A key not in `known`, another type
// or a file that does not parse is refused, naming the key or the line.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> readConfigFile(
    const std::filesystem::path& file, const std::set<std::string>& known);

}  // namespace orvo::service
