#pragma once

// Replacing, moving and removing files that another program may hold for a moment, for the
// Windows sources only.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "base/platform/files.h"

namespace orvo::platform {

// Another program holds the file for now: a scanner, an indexer, the game, an Explorer window.
// Access denied is among them: Windows answers so while a file that is being deleted is still
// open somewhere.
[[nodiscard]] inline bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_USER_MAPPED_FILE;
}

// Runs `attempt` (which answers 0, or the Windows error it met) until it succeeds, meets an
// error other than a held file, or has waited about 30 s in growing, jittered steps; `waiting`
// is told once when it starts to wait. A failure names `verb`, the file and, when it was held,
// the programs that hold it.
[[nodiscard]] Result<void> retryWhileHeld(std::string_view verb, const std::filesystem::path& path,
                                          const std::function<DWORD()>& attempt,
                                          const HeldFileNotice& waiting);

}  // namespace orvo::platform
