#include "client/shell/app_window_shell.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/path_text.h"
#include "base/logging/log.h"
#include "base/platform/files.h"
#include "client/shell/browser_shell.h"
#include "client/shell/browser_window.h"
#include "client/shell/launch_page.h"

namespace orvo::shell {
namespace {

using namespace std::chrono_literals;

// A browser that ends this soon without a page of ours having connected did not show the window
// (it refused to start, or handed the address to a process of it that was already running).
constexpr auto kStartCheck = 10s;
// How long a hand-off may take to bring the page.
constexpr auto kHandOffWait = 5s;
// How long the pages' connections may outlive the browser process that held them.
constexpr auto kPagesAfterBrowser = 3s;
constexpr auto kClosePatience = 5s;

class AppWindowShell final : public ShellHost {
 public:
  explicit AppWindowShell(AppWindowShellOptions options) : m_options(std::move(options)) {
    m_pages = BrowserShell::create({
        .on_listening = [this](const std::string& address) { onListening(address); },
        .window_page = true,
        .open_link =
            [](const std::string& address) {
              if (auto r = openInDefaultBrowser(address); !r) {
                log::error("Cannot open a link in the system's browser").err(r.error());
              }
            },
    });
  }

  Result<void> run(const WindowOptions& options) override {
    m_window = &options;
    // The hooks get this shell, so that their dialogs are the system's where it has them.
    WindowOptions inner = options;
    if (options.on_startup) inner.on_startup = [this](Shell&) { m_window->on_startup(*this); };
    inner.on_dom_ready = [this](Shell&) {
      // The page has arrived; its file has done its work.
      if (!m_pages_seen.exchange(true)) forgetLaunchPage();
      if (m_window->on_dom_ready) m_window->on_dom_ready(*this);
    };
    auto result = m_pages->run(inner);
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    if (m_browser) {
      auto* browser = m_browser.get();
      lock.unlock();
      browser->close(kClosePatience);
    } else {
      lock.unlock();
    }
    if (m_watcher.joinable()) m_watcher.join();
    forgetLaunchPage();
    return result;
  }

  Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
    if (hasNativeDialogs()) return nativeMessageDialog(options, owner());
    return m_pages->MessageDialog(options);
  }

  Result<std::string> OpenDirectoryDialog(std::string_view title) override {
    if (hasNativeDialogs()) return nativeFolderDialog(title, owner());
    return m_pages->OpenDirectoryDialog(title);
  }

  void EmitEvent(std::string_view name, const nlohmann::json& payload) override {
    m_pages->EmitEvent(name, payload);
  }
  void ExecJS(std::string_view script) override { m_pages->ExecJS(script); }

  void Hide() override {
    std::lock_guard lock(m_mutex);
    if (m_browser) m_browser->hide();
  }
  void Show() override {
    std::lock_guard lock(m_mutex);
    if (m_browser) m_browser->show();
  }
  void Quit() override { m_pages->Quit(); }

 private:
  void* owner() {
    std::lock_guard lock(m_mutex);
    return m_browser ? m_browser->dialogOwner() : nullptr;
  }

  void onListening(const std::string& address) {
    m_address = address;
    if (m_options.on_listening) m_options.on_listening(address);
    // Browsers are given the pages' address through a file only the player can read: on their
    // command line, every user of the machine could read its secret and take the launcher over.
    if (auto page = writeLaunchPage(m_options.profile_folder, address)) {
      std::lock_guard lock(m_mutex);
      m_launch_page = *page;
    } else {
      log::error("Cannot prepare the launcher's window").err(page.error());
    }
    if (!m_options.browser || m_launch_page.empty()) {
      withoutAppWindow();
      return;
    }
    auto browser = BrowserProcess::start(
        m_options.browser->executable,
        appWindowArguments(fileAddress(m_launch_page), m_options.profile_folder, m_window->width, m_window->height));
    if (!browser) {
      log::warn("Cannot open the launcher's window").err(browser.error());
      withoutAppWindow();
      return;
    }
    log::info("Opened the launcher's window").str("browser", m_options.browser->name);
    std::lock_guard lock(m_mutex);
    m_browser = std::move(*browser);
    m_watcher = std::thread([this] { watch(); });
  }

  // Runs while the browser does: its end is the window's close.
  void watch() {
    const auto started = std::chrono::steady_clock::now();
    const BrowserProcess::End end = m_browser->waitForEnd();
    if (stopping()) return;
    // A browser killed took its window along, however soon; one that ended by itself this soon
    // may have handed the address to a process of it that was already running.
    const bool early = std::chrono::steady_clock::now() - started < kStartCheck;
    if (early && !end.killed && !m_pages_seen &&
        !waitFor(kHandOffWait, [this] { return m_pages->pageCount() > 0; })) {
      log::warn("The browser ended without showing the launcher's window").num("status", end.status);
      withoutAppWindow();
      return;
    }
    if (waitFor(kPagesAfterBrowser, [this] { return m_pages->pageCount() == 0; })) {
      log::info("The launcher's window has closed");
      Quit();
    }
    // Otherwise another process of the browser shows the pages; their leaving ends the run.
  }

  bool stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping;
  }

  template <class Check>
  bool waitFor(std::chrono::steady_clock::duration limit, Check check) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (stopping() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void forgetLaunchPage() {
    std::lock_guard lock(m_mutex);
    if (!m_launch_page.empty()) (void)platform::removeFile(m_launch_page);
  }

  void withoutAppWindow() {
    if (m_options.without_app_window == WithoutAppWindow::OpenDefaultBrowser && !m_launch_page.empty()) {
      if (auto r = openInDefaultBrowser(fileAddress(m_launch_page)); r) {
        log::info("Opened the launcher's pages in the default browser");
        return;
      } else {
        log::error("Cannot open the default browser").err(r.error());
      }
    }
    if (m_options.print_address) m_options.print_address(m_address);
  }

  AppWindowShellOptions m_options;
  std::unique_ptr<BrowserShell> m_pages;
  const WindowOptions* m_window = nullptr;
  std::string m_address;
  std::filesystem::path m_launch_page;  // empty when it could not be written
  std::mutex m_mutex;
  std::unique_ptr<BrowserProcess> m_browser;
  bool m_stopping = false;
  std::atomic<bool> m_pages_seen{false};
  std::thread m_watcher;
};

}  // namespace

std::vector<std::string> appWindowArguments(const std::string& address,
                                            const std::filesystem::path& profile, int width,
                                            int height) {
  return {
      "--app=" + address,
      "--user-data-dir=" + pathText(profile),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing of the launcher's window belongs in the user's sync account or in reports.
      "--disable-sync",
      "--disable-breakpad",
  };
}

std::unique_ptr<ShellHost> makeAppWindowShell(AppWindowShellOptions options) {
  return std::make_unique<AppWindowShell>(std::move(options));
}

}  // namespace orvo::shell
