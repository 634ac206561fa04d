/*
 * Deletes what the launcher installed, working from recorded lists or fixed names rather than
 * clearing whole folders. Paths read from a list are first confined to the folder, then removed
 * relative to it, and the result goes into an Outcome. A listed file that is already gone is
 * passed over in silence. The removed paths then serve a second time: their parent folders are the
 * ones tried for emptiness, so leftovers must be added before that step.
 */
#include "client/update/uninstall.h"

#include <algorithm>
#include <set>

#include "base/path_text.h"
#include "base/platform/file_writer.h"
#include "base/platform/installed_file.h"
#include "base/platform/remove_beneath.h"
#include "client/update/launcher_swap.h"
#include "models/manifest_paths.h"
#include "models/version_info.h"

namespace orvo::uninstall {
namespace fs = std::filesystem;

namespace {

// The folders that held removed files, deepest first, each up to (not including) the top.
void removeEmptyFolders(const fs::path& root, const std::vector<fs::path>& removed) {
  // For "a/b/c.txt" this collects "a/b" and "a", then stops at the empty path, so the root itself
  // is not included. The paths must be relative: the parent of an absolute root is that root
  // again, and the loop would not end.
  std::set<fs::path> folders;
  for (const auto& relative : removed) {
    for (fs::path p = relative.parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p);
  }
  std::vector<fs::path> deepest_first(folders.begin(), folders.end());
  // More path components means deeper. A child has to go before its parent, which would otherwise
  // still hold it and not count as empty.
  std::sort(deepest_first.begin(), deepest_first.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& folder : deepest_first) (void)platform::removeEmptyFolderBeneath(root, folder);
}

// Compares whole components, not text: "/games/orvo2" is not inside "/games/orvo". A path counts
// as inside itself. Both paths should come from absoluteClean(), or two spellings of one folder
// would not match.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Resolves links in the part of the path that exists and accepts a tail that does not. If that
// fails, the path is only made absolute and tidied as text.
fs::path absoluteClean(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(path, ec);
  return ec ? fs::absolute(path, ec).lexically_normal() : absolute;
}

// Removes `path` and what is below it, entering no link (a link is taken away as the link) and
// leaving `keep`, and the folders on the way to it, untouched.
void removeTree(const fs::path& path, const fs::path& keep, Outcome& outcome, const fs::path& shown) {
  std::error_code ec;
  // While `keep` lies somewhere below, only the children are visited and this folder stays. With
  // `keep` at "browser-window/game", the other children of "browser-window" go, "game" returns at
  // once, and "browser-window" remains to hold it.
  if (!keep.empty() && inside(absoluteClean(keep), absoluteClean(path))) {
    if (absoluteClean(keep) == absoluteClean(path)) return;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      removeTree(it->path(), keep, outcome, shown / it->path().filename());
    }
    return;
  }
  // symlink_status() describes a link itself, not its target, so a link whose target is gone still
  // counts as existing and is removed.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_directory(status) && !platform::isLink(path)) {
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      removeTree(it->path(), keep, outcome, shown / it->path().filename());
    }
    // remove() takes a folder only when it is empty, so one with a child that could not be removed
    // stays too.
    if (fs::remove(path, ec)) outcome.removed.push_back(shown);
    return;
  }
  if (platform::removeBeneath(path.parent_path(), path.filename())) {
    outcome.removed.push_back(shown);
  } else {
    outcome.kept.push_back("could not remove " + pathText(path));
  }
}

// The launcher's partial downloads and temporary files in `relative` below `root`.
void removeLeftovers(const fs::path& root, const fs::path& relative, std::vector<fs::path>& removed) {
  std::error_code ec;
  const fs::path folder = relative.empty() ? root : root / relative;
  if (platform::isLink(folder) && !relative.empty()) return;
  // Names are gathered first, since it is unspecified whether a directory iterator notices entries
  // removed while it runs.
  std::vector<fs::path> names;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (platform::FileWriter::isLeftover(name) || platform::FileWriter::isResumable(name)) names.push_back(name);
  }
  for (const auto& name : names) {
    if (platform::removeBeneath(root, relative / name)) removed.push_back(relative / name);
  }
}

}  // namespace

Outcome removeLauncherUpdates(const fs::path& folder, const std::vector<fs::path>& except) {
  Outcome outcome;
  std::set<fs::path> skip;
  for (const auto& e : except) skip.insert(absoluteClean(e));
  for (const auto& relative : launcher_swap::releaseFiles(folder)) {
    auto clean = confinedPath({}, genericPathText(relative));
    // Even a path that stays within the folder is refused when its first component is the state
    // folder, so a recorded list cannot take away the updater's own state.
    if (!clean || (!clean->empty() && *clean->begin() == fs::path(launcher_swap::kStateFolder))) {
      outcome.kept.push_back("not a launcher file: " + genericPathText(relative));
      continue;
    }
    // Excepted files appear in neither list of the outcome.
    if (skip.contains(absoluteClean(folder / *clean))) continue;
    auto gone = platform::removeBeneath(folder, *clean);
    if (gone) {
      outcome.removed.push_back(*clean);
    } else if (gone.error().kind() != ErrorKind::NotFound) {
      outcome.kept.push_back(gone.error().text());
    }
  }
  removeEmptyFolders(folder, outcome.removed);
  return outcome;
}

// The manifest is read and parsed in full before the first removal, and its own file goes after
// the files it names, so a run cut off among those files can be repeated from the same list.
Result<Outcome> removeGame(const fs::path& game_folder) {
  // Read beneath the folder, never through a link: the list decides what goes.
  std::string text;
  {
    // Closed before anything goes: on Windows an open file is only marked for removal, and
    // keeps its folder from going.
    auto file = platform::InstalledFile::open(game_folder, kInstalledManifest);
    if (!file) return fail(file.error());
    if (auto read = file->readAll([&](std::string_view bytes) { text.append(bytes); }); !read) return fail(read.error());
  }
  auto manifest = models::parseVersionInfo(text);
  if (!manifest) return fail(manifest.error());

  Outcome outcome;
  // The empty path stands for the game folder itself, which is searched for leftovers even if the
  // manifest names no file directly in it.
  std::set<fs::path> folders = {fs::path()};
  for (const auto& entry : manifest->files.value_or(std::vector<models::FileInfo>{})) {
    auto relative = confinedPath({}, entry.path);
    if (!relative) {
      outcome.kept.push_back(relative.error().text());
      continue;
    }
    // Noted before the removal is tried: a file that was never finished is missing from its place,
    // yet its partial download may lie in that folder.
    folders.insert(relative->parent_path());
    auto gone = platform::removeBeneath(game_folder, *relative);
    if (gone) {
      outcome.removed.push_back(*relative);
    } else if (gone.error().kind() != ErrorKind::NotFound) {
      outcome.kept.push_back(gone.error().text());
    }
  }
  for (const auto& folder : folders) removeLeftovers(game_folder, folder, outcome.removed);
  if (auto gone = platform::removeBeneath(game_folder, kInstalledManifest); gone) {
    outcome.removed.emplace_back(kInstalledManifest);
  }
  removeEmptyFolders(game_folder, outcome.removed);
  std::error_code ec;
  if (!platform::isLink(game_folder)) fs::remove(game_folder, ec);  // only when empty
  return outcome;
}

Outcome removeSettings(const fs::path& settings_folder, const fs::path& settings_file, const fs::path& game_folder) {
  Outcome outcome;
  const fs::path file = settings_file.empty() ? settings_folder / "config.toml" : settings_file;
  const bool file_in_game = !game_folder.empty() && inside(absoluteClean(file), absoluteClean(game_folder));
  // Recorded by name alone, because the settings file may lie outside the settings folder.
  if (!file_in_game && platform::removeBeneath(file.parent_path(), file.filename())) outcome.removed.push_back(file.filename());
  for (const char* name : {"install-records", "browser-window", "tuf", "install-id"}) {
    // `name` is also passed as the shown path, so results read like "tuf/..." relative to the
    // settings folder, not as full paths.
    removeTree(settings_folder / name, game_folder, outcome, name);
  }
  std::error_code ec;
  if (!platform::isLink(settings_folder)) fs::remove(settings_folder, ec);  // only when empty
  return outcome;
}

}  // namespace orvo::uninstall
