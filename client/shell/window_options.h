#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "client/shell/bridge.h"
#include "client/shell/shell.h"

namespace orvo::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What the entry hands a shell to run: the window, the hooks and the bound objects.
struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  Rgba background;
  // Called once on a task of its own when the window exists.
  std::function<void(Shell&)> on_startup;
  // Called on a task of its own after each load of the page.
  std::function<void(Shell&)> on_dom_ready;
  // Called when the window has closed normally, before run returns.
  std::function<void()> on_shutdown;
  Bridge* bridge = nullptr;
};

// A shell that can run a window: blocks until the application ends; an error when it cannot
// show the pages at all.
class ShellHost : public Shell {
 public:
  [[nodiscard]] virtual Result<void> run(const WindowOptions& options) = 0;
};

}  // namespace orvo::shell
