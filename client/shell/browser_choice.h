#pragma once

// Which installed Chromium-family browser shows the launcher's app-mode window. The facts about
// the machine come in as functions, so the choice itself is the same code on every platform and
// in the tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::shell {

enum class BrowserSystem { Linux, Windows };

struct BrowserInstallFacts {
  // The variable ORVO_BROWSER: a browser program to use instead of searching, or "none" for no
  // app-mode window at all. Empty: search.
  std::string chosen_by_user;
  // Linux: the full path of a program found on PATH, if any.
  std::function<std::optional<std::string>(std::string_view program)> find_on_path;
  // Windows: the "App Paths" registry value of an executable name (the user's, else the
  // machine's), if any.
  std::function<std::optional<std::string>(std::string_view executable)> registered_app_path;
  // Windows: a folder named by the environment ("ProgramFiles", "ProgramFiles(x86)",
  // "LOCALAPPDATA"); empty when unset.
  std::function<std::string(std::string_view variable)> folder;
  // Whether a program file exists there (a registry value can outlive an uninstall).
  std::function<bool(const std::string& path)> is_file;
};

struct BrowserChoice {
  std::string executable;  // UTF-8
  std::string name;        // for the log: "Microsoft Edge", "Chromium", ...
};

// Windows: Edge (every Windows 10 and 11 has it), then Chrome. Linux: Chromium, then Chrome.
[[nodiscard]] std::optional<BrowserChoice> chooseBrowser(BrowserSystem system,
                                                         const BrowserInstallFacts& facts);

// The facts of this machine.
[[nodiscard]] BrowserInstallFacts installFacts();

// The system this build runs on.
[[nodiscard]] BrowserSystem thisSystem();

}  // namespace orvo::shell
