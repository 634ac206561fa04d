#include "client/shell/window_shell.h"

namespace orvo::shell {
namespace {

// The Windows window (WebView2) is not part of this build yet; the browser shell serves instead.
class NoWindowShell final : public ShellHost {
 public:
  Result<void> run(const WindowOptions&) override {
    return fail("this build has no window on Windows; start the launcher with --browser");
  }
  Result<std::string> MessageDialog(const MessageDialogOptions&) override { return fail("no window"); }
  Result<std::string> OpenDirectoryDialog(std::string_view) override { return fail("no window"); }
  void EmitEvent(std::string_view, const nlohmann::json&) override {}
  void ExecJS(std::string_view) override {}
  void Hide() override {}
  void Show() override {}
  void Quit() override {}
};

}  // namespace

bool displayAvailable() { return false; }

std::unique_ptr<ShellHost> makeWindowShell() { return std::make_unique<NoWindowShell>(); }

}  // namespace orvo::shell
