#pragma once

#include <memory>
#include <string>

#include "base/path_text.h"
#include "client/config/config.h"
#include "tests/support/temp_dir.h"

namespace orvo::test {

// Builds a store over a temporary layout: the executable folder, a settings base and the
// per-user key folder, all inside `root`.
struct StoreLayout {
  std::filesystem::path root;
  std::filesystem::path exe_dir() const { return root / "bin"; }
  std::filesystem::path base() const { return root / "appdata"; }
  std::filesystem::path settings_file() const { return base() / "orvo-updater-client" / "config.toml"; }
  std::filesystem::path key_folder() const { return root / "keys"; }
};

// The settings store a launcher installed in `root` opens at its start, once `settings` (the text
// of a settings file, written only when not empty) is in place.
struct LayoutStore {
  explicit LayoutStore(const std::filesystem::path& root, const std::string& settings = {}) : layout{root} {
    std::filesystem::create_directories(layout.exe_dir());
    // Like the per-user data folder on a real machine, the settings base exists.
    std::filesystem::create_directories(layout.base());
    if (!settings.empty()) writeText(layout.settings_file(), settings);
    protector = config::makePlatformProtector(layout.key_folder());
    store = config::ConfigStore::create({.executable_dir = layout.exe_dir(),
                                         .settings_base = pathText(layout.base()),
                                         .protector = protector.get()});
  }

  StoreLayout layout;
  std::unique_ptr<config::SecretProtector> protector;
  std::unique_ptr<config::ConfigStore> store;
};

}  // namespace orvo::test
