/*
 * Picks a browser by asking the caller's fact functions about known candidates in a fixed order
 * and taking the first hit. A choice made by the user settles the matter before any search.
 * Otherwise the order of the tables is the order of preference: on Windows one browser's registry
 * entry and folders are all tried before the next browser, on Linux program names are looked up on
 * PATH.
 */
#include "client/shell/browser_choice.h"

#include <array>

namespace orvo::shell {
namespace {

struct WindowsBrowser {
  std::string_view name;
  std::string_view executable;
  // Below a folder of the environment; per-machine installs first, then the user's own.
  std::array<std::string_view, 3> folders;
  std::string_view below;
};

constexpr std::array kWindowsBrowsers = {
    WindowsBrowser{"Microsoft Edge", "msedge.exe", {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"},
                   "\\Microsoft\\Edge\\Application\\msedge.exe"},
    WindowsBrowser{"Google Chrome", "chrome.exe", {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"},
                   "\\Google\\Chrome\\Application\\chrome.exe"},
};

struct LinuxBrowser {
  std::string_view name;
  std::string_view program;
};

constexpr std::array kLinuxBrowsers = {
    LinuxBrowser{"Chromium", "chromium"},
    LinuxBrowser{"Chromium", "chromium-browser"},
    LinuxBrowser{"Google Chrome", "google-chrome-stable"},
    LinuxBrowser{"Google Chrome", "google-chrome"},
};

std::optional<BrowserChoice> windowsChoice(const BrowserInstallFacts& facts) {
  for (const auto& browser : kWindowsBrowsers) {
    if (auto registered = facts.registered_app_path(browser.executable)) {
      // Installers write the value with or without quotes around it.
      std::string path = *registered;
      // The size check keeps a single quote character from counting as both ends.
      if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
      // A registered path that is gone falls through to the folders below.
      if (facts.is_file(path)) return BrowserChoice{path, std::string(browser.name)};
    }
    for (std::string_view variable : browser.folders) {
      const std::string folder = facts.folder(variable);
      // Without this an unset variable would give a path starting at "\Microsoft", which Windows
      // resolves on the current drive.
      if (folder.empty()) continue;
      std::string candidate = folder;
      // `below` brings its own backslash, so a folder like "C:\" must lose its last one.
      if (candidate.ends_with('\\')) candidate.pop_back();
      candidate += browser.below;
      if (facts.is_file(candidate)) return BrowserChoice{candidate, std::string(browser.name)};
    }
  }
  return std::nullopt;
}

std::optional<BrowserChoice> linuxChoice(const BrowserInstallFacts& facts) {
  for (const auto& browser : kLinuxBrowsers) {
    if (auto found = facts.find_on_path(browser.program)) {
      return BrowserChoice{*found, std::string(browser.name)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BrowserChoice> chooseBrowser(BrowserSystem system, const BrowserInstallFacts& facts) {
  if (facts.chosen_by_user == "none") return std::nullopt;
  if (!facts.chosen_by_user.empty()) {
    // A named program that does not exist gives no browser at all; the search is not used as a
    // fallback.
    if (!facts.is_file(facts.chosen_by_user)) return std::nullopt;
    return BrowserChoice{facts.chosen_by_user, "the browser named by ORVO_BROWSER"};
  }
  return system == BrowserSystem::Windows ? windowsChoice(facts) : linuxChoice(facts);
}

}  // namespace orvo::shell
