#pragma once

// Where a changed file's unchanged parts may already lie: its installed version, and the
// installed files the release no longer names (a file moved or renamed costs nothing to fetch).
// Found once, when the first file with a chunk index asks for them.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "client/update/local_chunks.h"
#include "models/version_info.h"

namespace orvo {

class ReusableChunks {
 public:
  // The files of an update (`files` at `paths` below `folder`) that may gain from their installed
  // chunks, and the installed files (per `installed`, the installed manifest) that `latest` no
  // longer names.
  [[nodiscard]] static std::vector<LocalChunks::Source> sources(
      const std::filesystem::path& folder, const std::vector<models::FileInfo>& files,
      const std::vector<std::filesystem::path>& paths, const models::VersionInfo* installed,
      const models::VersionInfo* latest);

  // `known` gives an installed file's chunks from the service's index of its release, sparing the
  // read that cuts it; `stop` ends the search early.
  ReusableChunks(std::filesystem::path base, std::vector<LocalChunks::Source> sources,
                 const std::atomic<bool>* stop, LocalChunks::KnownChunks known)
      : m_base(std::move(base)),
        m_sources(std::move(sources)),
        m_stop(stop),
        m_known(std::move(known)) {}

  // The chunks, found on every core the first time it is called. Thread-safe.
  [[nodiscard]] const LocalChunks& get();

 private:
  std::filesystem::path m_base;
  std::vector<LocalChunks::Source> m_sources;
  const std::atomic<bool>* m_stop;
  LocalChunks::KnownChunks m_known;
  std::once_flag m_found;
  std::optional<LocalChunks> m_chunks;
};

}  // namespace orvo
