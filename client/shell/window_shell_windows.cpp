#include "client/shell/window_shell.h"

namespace orvo::shell {

// Windows always has a desktop to show a window on.
bool displayAvailable() { return true; }

// An embedded web view (WebView2) would be made here; until then the app-mode window serves.
Result<std::unique_ptr<ShellHost>> makeWindowShell() {
  return fail("this build has no embedded window on Windows");
}

}  // namespace orvo::shell
