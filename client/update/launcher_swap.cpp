#include "client/update/launcher_swap.h"

#include <random>
#include <string>

#include "base/path_text.h"
#include "client/lock/process.h"
#include "client/logging/log.h"
#include "client/platform/file_writer.h"
#include "client/platform/files.h"

namespace orvo::launcher_swap {
namespace fs = std::filesystem;

namespace {

fs::path stateFolder(const fs::path& folder) { return folder / fs::path(kStateFolder); }

// A folder of its own below the state folder: an earlier swap's may still be there, held.
Result<fs::path> newAsideFolder(const fs::path& folder) {
  std::random_device random;
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path aside = stateFolder(folder) / ("aside-" + std::to_string(random()));
    if (auto made = platform::makeDirectories(aside.parent_path(), 0755); !made) return fail(made.error());
    if (fs::create_directory(aside, ec) && !ec) return aside;
  }
  return fail("cannot make a folder in " + pathText(stateFolder(folder)) + ": " +
                  (ec ? ec.message() : std::string("names taken")),
              ErrorKind::Io);
}

Result<void> moveInto(const fs::path& from, const fs::path& to) {
  if (auto made = platform::makeDirectories(to.parent_path(), 0755); !made) return made;
  return platform::moveFile(from, to);
}

Result<void> copyInto(const fs::path& source, const fs::path& folder, const fs::path& relative) {
  auto bytes = platform::readFile(source);
  if (!bytes) return fail(bytes.error());
  auto writer = platform::FileWriter::create(folder, relative);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write(*bytes); !r) return r;
  std::error_code ec;
  return writer->commit(static_cast<std::uint32_t>(fs::status(source, ec).permissions()));
}

// One file of the release: the previous one aside, the new one in place. Says what it did
// even when it fails halfway, so that exactly that is undone.
Result<void> place(const fs::path& source, const fs::path& folder, const fs::path& aside, Placed& step,
                   bool& written) {
  const fs::path destination = folder / step.relative;
  std::error_code ec;
  const auto status = fs::symlink_status(destination, ec);
  if (fs::is_directory(status)) {
    return fail("cannot put the file " + genericPathText(step.relative) + " where a folder is", ErrorKind::Invalid);
  }
  if (fs::exists(status)) {
    if (auto moved = moveInto(destination, aside / step.relative); !moved) return moved;
    step.had_previous = true;
  }
  if (auto r = copyInto(source, folder, step.relative); !r) return r;
  written = true;
  return {};
}

// Takes a release file out of the way: moved into `away`, since a file that a scanner holds can
// be renamed sooner than removed.
Result<void> takeAway(const fs::path& folder, const fs::path& relative, const fs::path& away) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / relative, ec))) return {};
  return moveInto(folder / relative, away / relative);
}

}  // namespace

Result<Swap> install(const fs::path& source, const std::vector<fs::path>& release, const fs::path& folder) {
  auto aside = newAsideFolder(folder);
  if (!aside) return fail(aside.error());
  Swap swap{*aside, {}};
  std::optional<Error> failure;
  for (const auto& relative : release) {
    Placed step{relative};
    bool written = false;
    auto placed = place(source / relative, folder, *aside, step, written);
    // A file moved aside but not replaced is undone with the rest: nothing stands in its place.
    if (written || step.had_previous) swap.placed.push_back(step);
    if (!placed) {
      failure = placed.error();
      break;
    }
    log::info("Replaced file").str("file", genericPathText(relative));
  }
  if (!failure) return swap;
  if (auto undone = rollBack(folder, swap); !undone) {
    log::error("Could not undo the update completely").err(undone.error());
  }
  return fail(*failure);
}

Result<void> rollBack(const fs::path& folder, const Swap& swap) {
  auto away = newAsideFolder(folder);
  if (!away) return fail(away.error());
  std::optional<Error> first;
  for (auto it = swap.placed.rbegin(); it != swap.placed.rend(); ++it) {
    auto r = takeAway(folder, it->relative, *away);
    if (r && it->had_previous) r = platform::moveFile(swap.aside / it->relative, folder / it->relative);
    if (!r) {
      log::error("Could not restore a file").err(r.error()).str("file", genericPathText(it->relative));
      if (!first) first = r.error();
    }
  }
  if (first) return fail(*first);
  return {};
}

Result<void> beginTrial(const fs::path& folder, std::int64_t helper) {
  forgetHealthy(folder);
  return platform::writeFileAtomic(stateFolder(folder) / "trial", std::to_string(helper) + "\n", 0644);
}

bool healthyReported(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(stateFolder(folder) / "healthy", ec);
}

void forgetHealthy(const fs::path& folder) { (void)platform::removeFile(stateFolder(folder) / "healthy"); }

void endTrial(const fs::path& folder) {
  forgetHealthy(folder);
  (void)platform::removeFile(stateFolder(folder) / "trial");
  std::error_code ec;
  fs::remove(stateFolder(folder), ec);  // only when nothing else is left in it
}

void noteRolledBack(const fs::path& folder) {
  if (auto r = platform::writeFileAtomic(stateFolder(folder) / "rolled-back", "", 0644); !r) {
    log::warn("Could not leave word of the roll-back for the launcher").err(r.error());
  }
}

bool takeRolledBack(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(stateFolder(folder) / "rolled-back", ec)) return false;
  (void)platform::removeFile(stateFolder(folder) / "rolled-back");
  fs::remove(stateFolder(folder), ec);  // only when nothing else is left in it
  return true;
}

void reportHealthyStart(const fs::path& folder) {
  const fs::path state = stateFolder(folder);
  std::error_code ec;
  if (!fs::is_directory(state, ec)) return;
  if (auto trial = platform::readFile(state / "trial")) {
    if (lock::isProcessRunning(std::atoll(trial->c_str()))) {
      // The helper decides, and may still need the previous files.
      if (auto r = platform::writeFileAtomic(state / "healthy", "", 0644); !r) {
        log::error("Could not tell the update helper that the launcher is up").err(r.error());
      } else {
        log::info("Told the update helper that the launcher is up");
      }
      return;
    }
    // A helper that ended without deciding: this start is the proof it never got.
    endTrial(folder);
  }
  for (auto it = fs::directory_iterator(state, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with("aside-")) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (remove_ec) {
      log::debug("Left files of an earlier update for the next start").str("folder", pathText(it->path()));
    } else {
      log::debug("Removed files of an earlier update").str("folder", pathText(it->path()));
    }
  }
  fs::remove(state, ec);  // only when empty
}

}  // namespace orvo::launcher_swap
