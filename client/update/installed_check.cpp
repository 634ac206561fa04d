#include "client/update/installed_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/logging/log.h"
#include "base/platform/installed_file.h"
#include "base/platform/process.h"
#include "client/update/install_record.h"
#include "models/manifest_paths.h"

namespace orvo {
namespace fs = std::filesystem;
namespace {

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class State { Missing, Same, Differs };

// One installed file against its entry, from the record when it vouches for the file, else hashed.
// What was learnt goes into `fresh`; `hashed` counts the files read.
Result<State> checkOne(const fs::path& folder, const fs::path& path, const models::FileInfo& entry,
                       const InstallRecord& record, InstallRecord& fresh,
                       std::atomic<std::size_t>& hashed) {
  auto file = platform::InstalledFile::open(folder, path);
  if (!file) {
    if (is(file.error(), ErrorKind::NotFound)) return State::Missing;
    if (!is(file.error(), ErrorKind::Invalid)) return fail(file.error());
    log::warn("An installed file is not a plain file of the game; it will be replaced")
        .err(file.error())
        .str("file", entry.path);
    return State::Differs;
  }
  auto before = file->facts();
  std::optional<std::string> digest;
  if (before) digest = record.hashOf(entry.path, *before);
  bool recordable = before.has_value();
  if (!digest) {
    ++hashed;
    const std::int64_t started = wallClockNs();
    auto computed = file->sha256();
    if (!computed) return fail(computed.error());
    digest = std::move(*computed);
    // Only facts that held from before the read to after it, and that no later write in the same
    // clock tick could repeat, describe the content that was read.
    auto after = file->facts();
    recordable = before && after && *before == *after &&
                 std::max(after->modified, after->changed) <= started - InstallRecord::kTimeSlackNs;
  }
  if (recordable) fresh.put(entry.path, *before, *digest);
  return *digest == entry.checksum ? State::Same : State::Differs;
}

}  // namespace

Result<std::vector<models::FileInfo>> filesThatDiffer(
    const InstalledCheck& check, const std::vector<models::FileInfo>& entries) {
  if (auto names = checkManifestNames(entries); !names) return fail(names.error());
  std::vector<fs::path> paths;  // below the folder
  for (const auto& e : entries) {
    auto p = confinedPath({}, e.path);
    if (!p) return fail(p.error());
    paths.push_back(std::move(*p));
  }

  // Hashing is the slow part of a check: every core takes the next unhashed file.
  const InstallRecord record = check.record_file && !check.full
                                   ? InstallRecord::load(*check.record_file)
                                   : InstallRecord({});
  InstallRecord fresh(check.record_file.value_or(fs::path()));
  std::vector<Result<State>> states(entries.size(), State::Missing);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> hashed{0};
  auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      states[i] = checkOne(check.folder, paths[i], entries[i], record, fresh, hashed);
    }
  };
  const unsigned cores = platform::usableCores();
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < std::min<std::size_t>(cores, entries.size()); ++t)
    workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();

  if (check.record_file) {
    if (auto saved = fresh.save(); !saved)
      log::warn("Error saving the install record").err(saved.error());
  }
  std::vector<models::FileInfo> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!states[i]) return fail(states[i].error());
    if (*states[i] != State::Same) out.push_back(entries[i]);
  }
  log::debug("Installed files checked")
      .str("target", check.target)
      .num("files", static_cast<std::int64_t>(entries.size()))
      .num("hashed", static_cast<std::int64_t>(hashed.load()))
      .num("to_update", static_cast<std::int64_t>(out.size()));
  return out;
}

}  // namespace orvo
