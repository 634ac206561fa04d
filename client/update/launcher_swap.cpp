#include "client/update/launcher_swap.h"

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <type_traits>

#include "base/json_read.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "client/lock/process.h"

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

// The new file, written beside its place and ready to be renamed into it.
Result<platform::FileWriter> prepare(const fs::path& source, const fs::path& folder, const fs::path& relative) {
  auto bytes = platform::readFile(source);
  if (!bytes) return fail(bytes.error());
  auto writer = platform::FileWriter::create(folder, relative);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write(*bytes); !r) return fail(r.error());
  return writer;
}

// The swap's steps as the journal keeps them: the helper, the aside folder, and each file with
// whether a previous one stood in its place; `complete` once every file is in place.
struct Journal {
  std::int64_t helper = 0;
  fs::path aside;
  std::vector<Placed> steps;
  bool complete = false;
};

fs::path journalFile(const fs::path& folder) { return stateFolder(folder) / "journal"; }
fs::path releaseFilesFile(const fs::path& folder) { return stateFolder(folder) / "release-files"; }

// Adds the release's files to the record, before any of them is placed: a helper killed halfway
// leaves nothing in the folder that an uninstall would not know of.
Result<void> noteReleaseFiles(const fs::path& folder, const std::vector<fs::path>& release) {
  std::set<std::string> names;
  for (const auto& relative : releaseFiles(folder)) names.insert(genericPathText(relative));
  const std::size_t before = names.size();
  for (const auto& relative : release) names.insert(genericPathText(relative));
  if (names.size() == before && platform::readFile(releaseFilesFile(folder))) return {};
  std::string text;
  for (const auto& name : names) text += name + "\n";
  return platform::writeFileAtomic(releaseFilesFile(folder), text, 0644);
}

std::string jsonText(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Replaced whole in one rename, waiting out a scanner that holds the journal for a moment.
Result<void> writeJournal(const fs::path& folder, const Journal& journal) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& step : journal.steps) {
    steps.push_back({{"file", genericPathText(step.relative)}, {"previous", step.had_previous}});
  }
  auto writer = platform::FileWriter::create(journalFile(folder));
  if (!writer) return fail(writer.error());
  if (auto w = writer->write(jsonText({{"helper", journal.helper},
                                       {"aside", pathText(journal.aside.filename())},
                                       {"steps", steps},
                                       {"complete", journal.complete}}));
      !w) {
    return w;
  }
  return writer->commit(0644);
}

// `key` of the object `j` when it is there with the type of `otherwise`, else `otherwise`: what
// these files hold was written by a launcher, but may be damaged or written by another program.
template <class T>
T field(const nlohmann::json& j, const char* key, T otherwise) {
  if (!j.is_object()) return otherwise;
  const auto it = j.find(key);
  if (it == j.end()) return otherwise;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : otherwise;
  } else if constexpr (std::is_integral_v<T>) {
    return it->is_number_integer() ? it->template get<T>() : otherwise;
  } else {
    return it->is_string() ? it->template get<T>() : otherwise;
  }
}

std::optional<Journal> readJournal(const fs::path& folder) {
  auto text = platform::readFile(journalFile(folder));
  if (!text) return std::nullopt;
  const auto j = readJson(*text).value_or(nlohmann::json());
  const fs::path aside = pathFromText(field(j, "aside", std::string()));
  // The aside folder is one of the state folder's own: a journal that names another place would
  // have the undoing move files in from there.
  if (!j.contains("steps") || !j["steps"].is_array() || !pathText(aside).starts_with("aside-") ||
      aside != aside.filename() || !j.contains("helper") || !j["helper"].is_number_integer()) {
    log::warn("The journal of an earlier launcher update is damaged; leaving it").str("path", pathText(journalFile(folder)));
    return std::nullopt;
  }
  Journal journal{j["helper"].get<std::int64_t>(),
                  stateFolder(folder) / aside,
                  {},
                  field(j, "complete", false)};
  for (const auto& step : j["steps"]) {
    if (!step.is_object() || !step.contains("file") || !step["file"].is_string() ||
        !step.contains("previous") || !step["previous"].is_boolean()) {
      continue;
    }
    const fs::path relative = pathFromText(step["file"].get<std::string>()).lexically_normal();
    // Only what lies below the folder, and never the update's own state.
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() || *relative.begin() == ".." ||
        *relative.begin() == fs::path(kStateFolder)) {
      continue;
    }
    journal.steps.push_back({relative, step["previous"].get<bool>()});
  }
  return journal;
}

// One file of the release: the new one written beside its place, the previous one kept aside
// under a second name, then the new one flushed and renamed over it. The file's place (the
// player's shortcut starts the launcher there) holds the old or the new file at every moment,
// whenever the helper is killed. Says what it did even when it fails halfway, so that exactly
// that is undone.
Result<void> place(const fs::path& source, const fs::path& folder, const fs::path& aside, Placed& step,
                   bool& written) {
  const fs::path destination = folder / step.relative;
  std::error_code ec;
  const auto status = fs::symlink_status(destination, ec);
  if (fs::is_directory(status)) {
    return fail("cannot put the file " + genericPathText(step.relative) + " where a folder is", ErrorKind::Invalid);
  }
  auto writer = prepare(source, folder, step.relative);
  if (!writer) return fail(writer.error());
  if (fs::exists(status)) {
    if (auto made = platform::makeDirectories((aside / step.relative).parent_path(), 0755); !made)
      return made;
    if (auto kept = platform::keepCopy(destination, aside / step.relative); !kept) return kept;
    step.had_previous = true;
  }
  std::error_code mode_ec;
  if (auto r = writer->commit(static_cast<std::uint32_t>(fs::status(source, mode_ec).permissions())); !r) return r;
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
  if (auto noted = noteReleaseFiles(folder, release); !noted) {
    log::warn("Could not note the release's files for an uninstall").err(noted.error());
  }
  Swap swap{*aside, {}};
  Journal journal{lock::currentPid(), *aside, {}, false};
  std::optional<Error> failure;
  for (const auto& relative : release) {
    Placed step{relative};
    bool written = false;
    // In the journal before anything changes: undone from there if the helper dies meanwhile.
    std::error_code ec;
    journal.steps.push_back({relative, fs::exists(fs::symlink_status(folder / relative, ec))});
    auto placed = writeJournal(folder, journal);
    if (placed) placed = place(source / relative, folder, *aside, step, written);
    // A file moved aside but not replaced is undone with the rest: nothing stands in its place.
    if (written || step.had_previous) swap.placed.push_back(step);
    if (!placed) {
      failure = placed.error();
      break;
    }
    log::info("Replaced file").str("file", genericPathText(relative));
  }
  if (!failure) {
    journal.complete = true;
    if (auto r = writeJournal(folder, journal); !r) log::warn("Could not note the completed swap").err(r.error());
    return swap;
  }
  if (auto undone = rollBack(folder, swap); !undone) {
    log::error("Could not undo the update completely").err(undone.error());
  }
  return fail(*failure);
}

Result<void> rollBack(const fs::path& folder, const Swap& swap) {
  // Undone from the journal too, should this be cut short.
  if (auto journal = readJournal(folder); journal && journal->complete) {
    journal->complete = false;
    (void)writeJournal(folder, *journal);
  }
  auto away = newAsideFolder(folder);
  if (!away) return fail(away.error());
  std::optional<Error> first;
  for (auto it = swap.placed.rbegin(); it != swap.placed.rend(); ++it) {
    std::error_code ec;
    // A previous file that never went aside still stands in its place.
    if (it->had_previous && !fs::exists(fs::symlink_status(swap.aside / it->relative, ec))) continue;
    // The previous file goes back over the release's in one step, so that a launcher stands
    // there throughout; where the release's is held, it is moved out of the way first.
    Result<void> r = it->had_previous
                         ? platform::replaceFile(swap.aside / it->relative, folder / it->relative)
                         : takeAway(folder, it->relative, *away);
    if (!r && it->had_previous) {
      r = takeAway(folder, it->relative, *away);
      if (r) r = platform::moveFile(swap.aside / it->relative, folder / it->relative);
    }
    if (!r) {
      log::error("Could not restore a file").err(r.error()).str("file", genericPathText(it->relative));
      if (!first) first = r.error();
    }
  }
  if (first) return fail(*first);
  (void)platform::removeFile(journalFile(folder));
  return {};
}

std::vector<fs::path> releaseFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  auto text = platform::readFile(releaseFilesFile(folder));
  if (!text) return files;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) files.push_back(pathFromText(text->substr(at, end - at)));
    at = end + 1;
  }
  return files;
}

void keep(const fs::path& folder) { (void)platform::removeFile(journalFile(folder)); }

Result<bool> recoverInterrupted(const fs::path& folder) {
  auto journal = readJournal(folder);
  if (!journal || journal->complete) return false;
  if (journal->helper != lock::currentPid() && lock::isProcessRunning(journal->helper)) return false;
  log::warn("An earlier launcher update was cut off halfway; putting the previous launcher back")
      .num("files", static_cast<std::int64_t>(journal->steps.size()));
  if (auto back = rollBack(folder, Swap{journal->aside, journal->steps}); !back) return fail(back.error());
  // The file the helper was writing when it ended stays as its temporary file.
  for (const auto& step : journal->steps) {
    std::error_code ec;
    const std::string prefix = "." + pathText(step.relative.filename());
    for (auto it = fs::directory_iterator((folder / step.relative).parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (platform::FileWriter::isLeftover(it->path()) && pathText(it->path().filename()).starts_with(prefix)) {
        (void)platform::removeFile(it->path());
      }
    }
  }
  noteRolledBack(folder);
  return true;
}

fs::path handoffFile(const fs::path& folder) { return stateFolder(folder) / "handoff"; }

Result<void> recordHandoff(const fs::path& folder, const fs::path& source, std::int64_t launcher) {
  if (auto made = platform::makeDirectories(stateFolder(folder), 0755); !made) return made;
  return platform::writeFileAtomic(handoffFile(folder), jsonText({{"folder", pathText(source)}, {"pid", launcher}}), 0644);
}

bool handedOver(const fs::path& folder, const fs::path& source, std::int64_t launcher) {
  auto text = platform::readFile(handoffFile(folder));
  if (!text) return false;
  const auto j = readJson(*text).value_or(nlohmann::json());
  if (field(j, "pid", std::int64_t{-1}) != launcher) return false;
  std::error_code ec;
  const fs::path named = pathFromText(field(j, "folder", std::string()));
  return !named.empty() && fs::equivalent(named, source, ec) && !ec;
}

void forgetHandoff(const fs::path& folder) { (void)platform::removeFile(handoffFile(folder)); }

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
  if (auto undone = recoverInterrupted(folder); !undone) {
    log::error("Could not put back the launcher of an update that was cut off").err(undone.error());
  }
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
  if (auto journal = readJournal(folder); journal && journal->complete && !lock::isProcessRunning(journal->helper)) {
    keep(folder);  // a swap whose helper left it complete, with this launcher up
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
