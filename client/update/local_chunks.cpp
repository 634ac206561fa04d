#include "client/update/local_chunks.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/path_text.h"

namespace orvo {

LocalChunks LocalChunks::build(std::vector<Source> sources, unsigned threads, const std::atomic<bool>* stop,
                               const KnownChunks& known) {
  LocalChunks out;
  for (const auto& s : sources) out.m_files.push_back(s.path);
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < sources.size(); i = next++) {
      if (stop && stop->load()) return;
      std::error_code ec;
      if (!std::filesystem::exists(sources[i].path, ec)) continue;
      auto listed = known ? known(sources[i]) : std::nullopt;
      auto cut = listed ? Result<std::vector<chunks::Chunk>>(std::move(*listed)) : chunks::chunkFile(sources[i].path);
      if (!cut) continue;
      std::lock_guard lock(mutex);
      for (const auto& c : *cut) {
        out.m_entries.push_back({c.digest, {static_cast<std::uint32_t>(i), c.offset, c.length}});
        out.m_bytes += c.length;
      }
    }
  };
  std::vector<std::thread> workers;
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
  if (it == m_entries.end() || it->digest != digest) return std::nullopt;
  return it->place;
}

bool LocalChunks::Reader::read(const Place& place, const chunks::Digest& digest, std::string& out) {
  auto it = m_open.find(place.file);
  if (it == m_open.end()) {
    it = m_open.emplace(place.file, std::ifstream(extendedPath(m_chunks.m_files[place.file]), std::ios::binary)).first;
  }
  std::ifstream& in = it->second;
  if (!in.is_open()) return false;
  in.clear();
  in.seekg(static_cast<std::streamoff>(place.offset));
  out.resize(place.length);
  in.read(out.data(), static_cast<std::streamsize>(place.length));
  if (in.gcount() != static_cast<std::streamsize>(place.length)) return false;
  Sha256 hash;
  hash.update(out);
  return hash.digest() == digest;
}

}  // namespace orvo
