#pragma once

#include "client/config/config.h"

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

}  // namespace orvo::test
