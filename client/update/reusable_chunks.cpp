/*
 * Lists the installed files whose chunks an update may reuse, and cuts them into chunks on demand.
 * sources() pairs each path with the checksum and size the installed manifest records for it.
 * get() builds the chunks from the list given to the constructor, and later calls return that same
 * result.
 */
#include "client/update/reusable_chunks.h"

#include <chrono>
#include <map>
#include <set>

#include "base/logging/log.h"
#include "base/platform/process.h"
#include "client/update/file_fetcher.h"
#include "client/update/update_plan.h"

namespace orvo {
namespace fs = std::filesystem;

std::vector<LocalChunks::Source> ReusableChunks::sources(const fs::path& folder,
                                                         const std::vector<models::FileInfo>& files,
                                                         const std::vector<fs::path>& paths,
                                                         const models::VersionInfo* installed,
                                                         const models::VersionInfo* latest) {
  std::map<std::string, const models::FileInfo*> installed_entry;
  if (installed && installed->files) {
    for (const auto& f : *installed->files) installed_entry[f.path] = &f;
  }
  // A path the installed manifest does not name gets an empty checksum and size 0, so the new
  // release's checksum never stands for the bytes on disk.
  auto source = [&](const fs::path& path, const std::string& manifest_path) {
    auto it = installed_entry.find(manifest_path);
    if (it == installed_entry.end()) return LocalChunks::Source{path, "", 0};
    return LocalChunks::Source{path, it->second->checksum, it->second->size};
  };
  std::vector<LocalChunks::Source> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // `paths` must run parallel to `files`. The size tested here is the new one; the source
    // carries the installed one.
    if (files[i].size >= kReuseMinimum) out.push_back(source(paths[i], files[i].path));
  }
  if (!installed || !installed->files) return out;
  std::set<std::string> named;
  // Without a latest file list `named` stays empty, and every installed file of at least kMinSize
  // counts as gone.
  if (latest && latest->files) {
    for (const auto& f : *latest->files) named.insert(f.path);
  }
  std::vector<models::FileInfo> gone;
  for (const auto& f : *installed->files) {
    if (!named.contains(f.path) && f.size >= chunks::kMinSize) gone.push_back(f);
  }
  // When pathsBelow fails, only the gone files are left out; the sources already in `out` still
  // count.
  if (auto gone_paths = pathsBelow(folder, gone)) {
    for (std::size_t i = 0; i < gone.size(); ++i)
      out.push_back(source((*gone_paths)[i], gone[i].path));
  }
  return out;
}

const LocalChunks& ReusableChunks::get() {
  // Callers arriving during the build wait here, then read m_chunks without a lock. A build that
  // m_stop cut short is not repeated.
  std::call_once(m_found, [&] {
    const auto started = std::chrono::steady_clock::now();
    m_chunks = LocalChunks::build(m_base, m_sources, platform::usableCores(), m_stop, m_known);
    log::info("Installed files cut into chunks")
        .num("files", static_cast<std::int64_t>(m_sources.size()))
        .num("chunks", static_cast<std::int64_t>(m_chunks->size()))
        .num("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count());
  });
  return *m_chunks;
}

}  // namespace orvo
