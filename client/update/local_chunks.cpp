/*
 * Builds an index from chunk digest to a place on disk, then serves chunks back from those places.
 * Worker threads share one counter of files and append to one entry list under a mutex; sorting
 * that list after the join is what lets lookups use binary search. A lookup result is only a hint,
 * which the reader proves by hashing the bytes it reads.
 */
#include "client/update/local_chunks.h"

#include <algorithm>
#include <mutex>
#include <thread>


namespace orvo {

namespace {

// The chunks of a file, cut as it is read.
Result<std::vector<chunks::Chunk>> cut(const platform::InstalledFile& file) {
  std::vector<chunks::Chunk> out;
  chunks::Chunker chunker([&](const chunks::Chunk& c) { out.push_back(c); });
  if (auto read = file.readAll([&](std::string_view bytes) { chunker.update(bytes); }); !read) return fail(read.error());
  chunker.finish();
  return out;
}

}  // namespace

LocalChunks LocalChunks::build(const std::filesystem::path& folder, std::vector<Source> sources, unsigned threads,
                               const std::atomic<bool>* stop, const KnownChunks& known) {
  LocalChunks out;
  out.m_folder = folder;
  // Every source gets a slot, even one that later yields nothing, so index i means the same file
  // in `sources`, `m_files` and `Place::file`.
  for (const auto& s : sources) out.m_files.push_back(s.path);
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < sources.size(); i = next++) {
      if (stop && stop->load()) return;
      // Only a plain file of the folder is a source: never what a link planted there points to.
      auto file = platform::InstalledFile::open(folder, sources[i].path);
      if (!file) continue;
      // Asked only after the open succeeded, so a listed file that is gone adds no entries.
      auto listed = known ? known(sources[i]) : std::nullopt;
      auto found = listed ? Result<std::vector<chunks::Chunk>>(std::move(*listed)) : cut(*file);
      if (!found) continue;
      std::lock_guard lock(mutex);
      for (const auto& c : *found) {
        out.m_entries.push_back({c.digest, {static_cast<std::uint32_t>(i), c.offset, c.length}});
        // Repeated content counts each time: a 100-byte chunk in two files adds 200.
        out.m_bytes += c.length;
      }
    }
  };
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread works too: 8 threads and 3 files start 2 workers, and
  // 0 threads start none.
  for (unsigned t = 1; t < std::min<std::size_t>(std::max(1u, threads), out.m_files.size()); ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  std::sort(out.m_entries.begin(), out.m_entries.end(),
            [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  return out;
}

std::optional<LocalChunks::Place> LocalChunks::find(const chunks::Digest& digest) const {
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), digest,
                             [](const Entry& e, const chunks::Digest& d) { return e.digest < d; });
  // The search stops at the first digest not below the wanted one, which may be a different
  // digest.
  if (it == m_entries.end() || it->digest != digest) return std::nullopt;
  return it->place;
}

bool LocalChunks::Reader::read(const Place& place, const chunks::Digest& digest, std::string& out) {
  auto it = m_open.find(place.file);
  if (it == m_open.end()) {
    auto opened = platform::InstalledFile::open(m_chunks.m_folder, m_chunks.m_files[place.file]);
    // A failed open is kept as an empty entry, so later chunks of that file fail without another
    // try.
    it = m_open.emplace(place.file, opened ? std::optional<platform::InstalledFile>(std::move(*opened)) : std::nullopt).first;
  }
  if (!it->second) return false;
  out.resize(place.length);
  auto got = it->second->readAt(place.offset, out.data(), place.length);
  if (!got || *got != place.length) return false;
  Sha256 hash;
  hash.update(out);
  return hash.digest() == digest;
}

}  // namespace orvo
