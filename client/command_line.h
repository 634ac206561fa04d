#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo {

struct CommandLine {
  // Set by the update helper when it restarts the launcher after a self-update.
  bool updated_show_changelog = false;
  // Serve the pages to a browser on 127.0.0.1 instead of opening the window.
  bool browser = false;
  // Asked for the usage text.
  bool help = false;
};

// Parses the arguments after the program name: options with one or two dashes, "name=value" for
// booleans, the name alone meaning true. Parsing stops at the first non-option or after "--".
// Fails, with the text to show above the usage, on an unknown option or a non-boolean value.
[[nodiscard]] Result<CommandLine> parseCommandLine(std::span<const std::string> args);

// The usage text listing every option with its description.
[[nodiscard]] std::string usageText(std::string_view program);

}  // namespace orvo
