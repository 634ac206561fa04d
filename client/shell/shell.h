#pragma once

// Everything the core needs from the desktop shell that hosts the pages. Implemented by the real
// window, by the browser shell, and by a recording fake in tests. All methods may be called from
// any thread; a dialog blocks only its caller.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvo::shell {

enum class DialogKind { Info, Warning, Error, Question };

struct MessageDialogOptions {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string message;
  std::string default_button;  // empty: the shell's default
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows a message dialog and returns the pressed button's label: "Ok" for info, warning and
  // error, "Yes" or "No" for a question.
  [[nodiscard]] virtual Result<std::string> MessageDialog(const MessageDialogOptions& options) = 0;
  // A folder picker; returns the chosen folder, or empty text when the user cancels.
  [[nodiscard]] virtual Result<std::string> OpenDirectoryDialog(std::string_view title) = 0;
  // Delivers a named event with one payload to every subscriber in the page, in call order.
  virtual void EmitEvent(std::string_view name, const nlohmann::json& payload) = 0;
  // Runs a script in the page.
  virtual void ExecJS(std::string_view script) = 0;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  // Ends the window's run; Run then returns.
  virtual void Quit() = 0;
};

[[nodiscard]] std::string_view dialogKindName(DialogKind kind);

}  // namespace orvo::shell
