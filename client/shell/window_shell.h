#pragma once

#include <memory>

#include "client/shell/window_options.h"

namespace orvo::shell {

// True when a desktop session is there to show a window in.
[[nodiscard]] bool displayAvailable();

// The embedded window, or why this machine cannot show it (the text names what to install).
[[nodiscard]] Result<std::unique_ptr<ShellHost>> makeWindowShell();

}  // namespace orvo::shell
