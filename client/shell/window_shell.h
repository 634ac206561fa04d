#pragma once

#include <memory>

#include "client/shell/window_options.h"

namespace orvo::shell {

// True when a desktop session is there to show a window in.
[[nodiscard]] bool displayAvailable();

// The real window. Its run fails with a clear text, naming what to install, when the machine
// lacks the embedded browser.
[[nodiscard]] std::unique_ptr<ShellHost> makeWindowShell();

}  // namespace orvo::shell
