#pragma once

// The browser shell shown in a window of its own: an installed Chromium-family browser started
// in app mode (no tabs, no address bar) with a profile folder of the launcher's. Closing that
// window, or the browser ending, ends the launcher as closing the GTK window does. Without such
// a browser the pages open in the user's default browser, or their address is printed.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/shell/browser_choice.h"
#include "client/shell/window_options.h"

namespace orvo::shell {

enum class WithoutAppWindow { OpenDefaultBrowser, PrintAddress };

struct AppWindowShellOptions {
  std::optional<BrowserChoice> browser;  // none: go straight to `without_app_window`
  std::filesystem::path profile_folder;
  WithoutAppWindow without_app_window = WithoutAppWindow::PrintAddress;
  // Receives the page address (with its secret) once the pages are served.
  std::function<void(const std::string& address)> on_listening;
  // Receives the address when nothing could be opened for the user and it must be printed.
  std::function<void(const std::string& address)> print_address;
};

[[nodiscard]] std::unique_ptr<ShellHost> makeAppWindowShell(AppWindowShellOptions options);

// The browser's arguments for the app-mode window.
[[nodiscard]] std::vector<std::string> appWindowArguments(const std::string& address,
                                                          const std::filesystem::path& profile,
                                                          int width, int height);

}  // namespace orvo::shell
