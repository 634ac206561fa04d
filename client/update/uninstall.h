#pragma once

// What an uninstall takes away, beyond the files the setup itself put in the launcher's folder:
// the launcher files that its updates added, and, when the player asks for it, the game and the
// settings. Each takes exactly what the launcher made and nothing a link leads to: a file the
// player put into the game folder stays, and so does whatever a link or junction there points at.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvo::uninstall {

struct Outcome {
  std::vector<std::filesystem::path> removed;  // relative to the folder taken from
  std::vector<std::string> kept;               // why a named file stayed, one sentence each
};

// The files launcher releases put below `folder` (as its updates recorded them), but `except`
// (the running program, which the setup takes once it has ended), then folders they leave empty.
[[nodiscard]] Outcome removeLauncherUpdates(const std::filesystem::path& folder,
                                            const std::vector<std::filesystem::path>& except);

// Exactly the files named in the game folder's installed version.json, version.json itself and
// the launcher's partial and temporary files beside them, then folders left empty (the game
// folder too). Fails, taking nothing, when version.json cannot be read; a path that version.json
// names but that would lead out of the folder is kept and reported.
[[nodiscard]] Result<Outcome> removeGame(const std::filesystem::path& game_folder);

// The settings file, the install records, the browser window's profile, the trusted release
// metadata and the install's rollout id below
// `settings_folder` (and the folder when that leaves it empty), never anything inside
// `game_folder`, which may lie inside the settings folder.
[[nodiscard]] Outcome removeSettings(const std::filesystem::path& settings_folder,
                                     const std::filesystem::path& settings_file,
                                     const std::filesystem::path& game_folder);

}  // namespace orvo::uninstall
