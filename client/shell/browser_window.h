#pragma once

// What the app-mode window needs from the operating system: a browser process of its own that
// shows the pages, the user's default browser, and (on Windows) the system's own dialogs.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/shell/shell.h"

namespace orvo::shell {

class BrowserProcess {
 public:
  // Starts `executable` with `args`, its output going nowhere and no handle of ours inherited.
  [[nodiscard]] static Result<std::unique_ptr<BrowserProcess>> start(
      const std::string& executable, const std::vector<std::string>& args);
  virtual ~BrowserProcess() = default;

  struct End {
    int status = 0;
    bool killed = false;  // ended by a signal, not by itself
  };
  // Blocks until the browser process has ended.
  virtual End waitForEnd() = 0;
  // Asks the browser to close its windows and end, and ends it when it is still there after
  // `patience`. May run while another thread waits for the end.
  virtual void close(std::chrono::milliseconds patience) = 0;
  // Hides and shows the browser's windows, where the system lets us.
  virtual void hide() = 0;
  virtual void show() = 0;
  // The window that native dialogs belong to (an HWND on Windows), or null.
  [[nodiscard]] virtual void* dialogOwner() = 0;
};

// Opens an address in the user's default browser: an http or https link, or a file: page of the
// launcher's own.
[[nodiscard]] Result<void> openInDefaultBrowser(const std::string& address);

// The system's own message and folder dialogs: on Windows in every shell; elsewhere none (the
// browser shells show theirs inside the page).
[[nodiscard]] bool hasNativeDialogs();
[[nodiscard]] Result<std::string> nativeMessageDialog(const MessageDialogOptions& options,
                                                      void* owner);
[[nodiscard]] Result<std::string> nativeFolderDialog(std::string_view title, void* owner);

}  // namespace orvo::shell
