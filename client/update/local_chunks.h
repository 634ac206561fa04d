#pragma once

// The chunks of files the launcher already has, found by content: where a chunk of a new file can
// be read from disk instead of fetched. Only a digest and a place are kept per chunk (48 bytes),
// never the bytes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/content_chunks.h"
#include "base/platform/installed_file.h"

namespace orvo {

class LocalChunks {
 public:
  struct Place {
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // A file that may hold chunks (its path below the folder the chunks are read from), with the
  // hash and size its installed manifest gives it (empty when unknown).
  struct Source {
    std::filesystem::path path;
    std::string checksum;
    std::int64_t size = 0;
  };
  // The chunks a file of this hash and size has, when known without reading it (the service's
  // index of the installed version); nothing otherwise.
  using KnownChunks = std::function<std::optional<std::vector<chunks::Chunk>>(const Source&)>;

  // Finds the chunks of `sources` below `folder` on up to `threads` threads: from `known` where it
  // answers (a file that no longer matches then only yields chunks that fail their check when
  // read), else by cutting the file. A file that is missing, unreadable or not a plain file of the
  // folder (platform::InstalledFile) adds nothing. Stops early, with what it has, once `stop` is set.
  [[nodiscard]] static LocalChunks build(const std::filesystem::path& folder, std::vector<Source> sources,
                                         unsigned threads,
                                         const std::atomic<bool>* stop = nullptr, const KnownChunks& known = {});

  [[nodiscard]] std::optional<Place> find(const chunks::Digest& digest) const;
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  [[nodiscard]] std::uint64_t bytes() const { return m_bytes; }

  // Reads chunks, keeping the files it opened open. Each chunk is hashed as it is read: a file
  // changed since it was cut (or damaged) yields no chunk, never wrong bytes.
  class Reader {
   public:
    explicit Reader(const LocalChunks& chunks) : m_chunks(chunks) {}
    [[nodiscard]] bool read(const Place& place, const chunks::Digest& digest, std::string& out);

   private:
    const LocalChunks& m_chunks;
    std::map<std::uint32_t, std::optional<platform::InstalledFile>> m_open;
  };

 private:
  struct Entry {
    chunks::Digest digest;
    Place place;
  };
  std::filesystem::path m_folder;
  std::vector<std::filesystem::path> m_files;  // below m_folder
  std::vector<Entry> m_entries;  // sorted by digest
  std::uint64_t m_bytes = 0;
};

}  // namespace orvo
