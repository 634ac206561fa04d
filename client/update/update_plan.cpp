/*
 * Turns a list of files into checked destination paths, then clears old leftovers and measures the
 * drive before anything is fetched. create() is the only way to a plan, and it refuses the whole
 * list if one entry fails, so the paths match the files index by index. prepare() sweeps the
 * folders, probes for writing and fills the space figures that roomForFile(), need() and
 * freeBytes() read, so it has to run before them.
 */
#include "client/update/update_plan.h"

#include <algorithm>
#include <set>

#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/file_writer.h"
#include "client/update/write_probe.h"
#include "models/manifest_paths.h"

namespace orvo {
namespace fs = std::filesystem;

Result<std::vector<fs::path>> pathsBelow(const fs::path& folder,
                                         const std::vector<models::FileInfo>& files) {
  // The list of names is checked as a whole before any single path is looked up on disk.
  if (auto names = checkManifestNames(files); !names) {
    log::error("Error downloading file").err(names.error());
    return fail(names.error());
  }
  std::vector<fs::path> paths;
  for (const auto& entry : files) {
    // The text decides nothing about links: each folder on the way must also lie in the folder.
    auto p = confinedPath({}, entry.path);
    // A path refused for its text never reaches the link check; its error is carried over so that
    // both refusals share the log and return below.
    Result<void> beneath = p ? platform::checkBeneath(folder, *p) : Result<void>(fail(p.error()));
    if (!beneath) {
      log::error("Error downloading file").err(beneath.error()).str("file", entry.path);
      return fail(beneath.error());
    }
    paths.push_back(std::move(*p));
  }
  return paths;
}

// Members are initialised in the order they are declared, so m_base can read the finished
// m_folder; the parameter `folder` has been moved from by then.
UpdatePlan::UpdatePlan(fs::path folder, std::vector<models::FileInfo> files,
                       std::vector<fs::path> paths)
    : m_folder(std::move(folder)),
      m_base(m_folder.empty() ? fs::path(".") : m_folder),
      m_files(std::move(files)),
      m_paths(std::move(paths)) {}

Result<UpdatePlan> UpdatePlan::create(const fs::path& folder,
                                      const std::vector<models::FileInfo>& files,
                                      const models::VersionInfo* manifest) {
  if (manifest && manifest->files) {
    if (auto names = checkManifestNames(*manifest->files); !names) {
      log::error("Error downloading file").err(names.error());
      return fail(names.error());
    }
  }
  auto paths = pathsBelow(folder, files);
  if (!paths) return fail(paths.error());
  for (const auto& entry : files) {
    // Whole entries are compared with FileInfo's own ==, not just their paths. Without a manifest,
    // or with one that has no file list, nothing counts as named and a non-empty `files` is
    // refused.
    const bool named = manifest && manifest->files &&
                       std::find(manifest->files->begin(), manifest->files->end(), entry) !=
                           manifest->files->end();
    if (!named) {
      Error e("file " + entry.path + " is not part of the latest release", ErrorKind::Invalid);
      log::error("Error downloading file").err(e).str("file", entry.path);
      return fail(e);
    }
  }
  return UpdatePlan(folder, files, std::move(*paths));
}

// For "a.dat" this is m_base, and for "data/a.dat" it is the folder joined with "data". An empty
// path cannot be listed as a directory, which is why a top-level file gets m_base instead of
// m_folder.
fs::path UpdatePlan::folderOf(std::size_t i) const {
  return m_paths[i].parent_path().empty() ? m_base : m_folder / m_paths[i].parent_path();
}

void UpdatePlan::removeLeftovers() const {
  // Temporary files of an interrupted update are of no use to anyone, and partial downloads only
  // while this update still wants their content.
  std::set<fs::path> folders = {m_base};
  std::set<fs::path> wanted;
  for (std::size_t i = 0; i < m_paths.size(); ++i) {
    folders.insert(folderOf(i));
    // Built as folder / name, the form in which directory_iterator yields its entries, because the
    // lookup below compares paths by their text and not by the file they lead to.
    wanted.insert(folderOf(i) /
                  platform::FileWriter::resumableName(m_paths[i].filename(), m_files[i].checksum));
  }
  for (const auto& f : folders) {
    std::error_code ec;
    // A folder that does not exist yet sets `ec` and is passed over. A failed step also ends the
    // scan of that folder only.
    for (auto it = fs::directory_iterator(f, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const bool partial = platform::FileWriter::isResumable(it->path());
      if (platform::FileWriter::isLeftover(it->path()) ||
          (partial && !wanted.contains(it->path()))) {
        // A separate error code, since the loop condition tests `ec`: one file that cannot be
        // removed must not end the scan.
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

Result<void> UpdatePlan::prepare(const std::string& target, const std::string& what) {
  // Comes first so that the room it frees is counted in the free space read below.
  removeLeftovers();
  // Refused before any byte is fetched when the folder cannot be written. Its sub-folders share
  // its rights as a rule; probing each would put thousands of files before a virus scanner.
  if (auto writable = probeWritable(m_base, what); !writable) {
    log::error("Cannot write to the update's folder")
        .err(writable.error())
        .str("folder", pathText(m_base));
    return writable;
  }
  // Refused before any byte is written when the volume cannot hold it.
  m_space.clear();
  // One entry is added per file, in order, because roomForFile() indexes m_space with the file's
  // index.
  for (std::size_t i = 0; i < m_files.size(); ++i) {
    std::error_code ec;
    const auto kept = fs::file_size(folderOf(i) / platform::FileWriter::resumableName(
                                                      m_paths[i].filename(), m_files[i].checksum),
                                    ec);
    std::error_code ec2;
    const fs::path installed = m_folder / m_paths[i];
    // The status is taken without following links, so a link counts as 0 replaced bytes, as does a
    // missing file.
    const auto old =
        fs::is_regular_file(fs::symlink_status(installed, ec2)) ? fs::file_size(installed, ec2) : 0;
    m_space.push_back(
        {.size = m_files[i].size,
         .kept = ec ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(kept), m_files[i].size),
         .replaced = ec2 ? 0 : static_cast<std::int64_t>(old)});
  }
  m_need = spaceNeeded(m_space);
  std::error_code space_error;
  const auto available = fs::space(m_base, space_error).available;
  m_free = space_error ? std::nullopt : std::optional<std::uintmax_t>(available);
  log::info("Update size")
      .str("target", target)
      .num("to_fetch", m_need.to_fetch)
      .num("to_write", m_need.peak)
      .num("free", m_free ? static_cast<std::int64_t>(*m_free) : -1);
  // Unknown free space does not stop the update.
  if (!m_free) return {};
  return roomFor(m_need.peak, *m_free);
}

Result<void> UpdatePlan::roomForFile(std::size_t i) const {
  std::error_code ec;
  const auto available = fs::space(m_base, ec).available;
  if (ec) return {};
  // Asks only for what this file still lacks: with size 100 and 30 bytes kept, 70 must be free.
  return roomFor(m_space[i].size - m_space[i].kept, available);
}

Result<void> UpdatePlan::roomFor(std::int64_t bytes, std::uintmax_t available) const {
  // `bytes` must not be negative, as the cast would turn it into a huge number. An exact fit is
  // accepted.
  if (static_cast<std::uintmax_t>(bytes) <= available) return {};
  Error e("Not enough free space for the update: it needs " + sizeText(bytes) + " (" +
              std::to_string(bytes) + " bytes) on the drive of " + pathText(m_base) + ", and " +
              sizeText(static_cast<std::int64_t>(available)) + " (" + std::to_string(available) +
              " bytes) are free",
          ErrorKind::Io);
  log::error("Not enough free space").err(e);
  return fail(e);
}

}  // namespace orvo
