#pragma once

// The pages and the bridge served to a web browser on the loopback interface: used on machines
// without a display and by the page tests. Only someone who knows the per-run secret in the
// printed address (and only from this machine) can load the pages or call the core.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/shell/window_options.h"

namespace orvo::shell {

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Receives the page address (with its secret) once the server listens.
  std::function<void(const std::string& address)> on_listening;
  // The run ends once the last page has been gone this long (a reload comes back well within
  // it); zero keeps serving. Nothing ends before the first page has connected.
  std::chrono::milliseconds page_grace{5000};
  // Serve the entry page as a window's: with the window's title, on its background colour
  // before the pages paint, and with links to other sites sent to `open_link` instead of being
  // followed inside the window.
  bool window_page = false;
  std::function<void(const std::string& address)> open_link;
};

class BrowserShell final : public ShellHost {
 public:
  static std::unique_ptr<BrowserShell> create(BrowserShellOptions options);
  ~BrowserShell() override;

  // Serves until Quit, SIGINT, SIGTERM or SIGHUP.
  Result<void> run(const WindowOptions& options) override;

  // Dialogs appear as modal dialogs in every open page; the first answer counts. They wait for a
  // page to connect when none is open. On Windows they are the system's own instead.
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  Result<std::string> OpenDirectoryDialog(std::string_view title) override;
  void EmitEvent(std::string_view name, const nlohmann::json& payload) override;
  void ExecJS(std::string_view script) override;
  void Hide() override;
  void Show() override;
  void Quit() override;

  // How many pages are connected now.
  [[nodiscard]] std::size_t pageCount() const;

  struct Impl;

 private:
  explicit BrowserShell(BrowserShellOptions options);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace orvo::shell
