#pragma once

// Content-defined chunks: a file is cut where its own bytes say (a rolling hash over the last
// 64 bytes meets a mask), not at fixed offsets, so an insertion or a removal moves only the cuts
// around it and every other chunk keeps its bytes, and so its hash, wherever it now lies. The
// update service publishes each file's chunks as an index; the launcher cuts the files it already
// has by the same rule and fetches only the chunks it holds nowhere.
//
// The sizes suit games of tens of gigabytes. A 64 KiB average gives a 4 GiB archive an index of
// about 65,000 chunks (2.3 MiB at 36 bytes each, 0.06% of the file), while a small edit costs one
// or two chunks (64-128 KiB) plus a request. Smaller chunks save little more on such edits but
// grow the index and the requests in step; larger ones fetch more unchanged bytes around every
// edit. The bounds keep a chunk between 16 KiB and 256 KiB whatever the content (long runs of one
// byte never meet the mask).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"

namespace orvo::chunks {

inline constexpr std::uint32_t kMinSize = 16 * 1024;
inline constexpr std::uint32_t kAverageSize = 64 * 1024;
inline constexpr std::uint32_t kMaxSize = 256 * 1024;

using Digest = std::array<unsigned char, 32>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest digest{};  // SHA-256 of the chunk's bytes
};

// Cuts a stream fed in pieces of any size and hashes each chunk; `done` hears of every chunk in
// order, the last one at finish().
class Chunker {
 public:
  explicit Chunker(std::function<void(const Chunk&)> done);
  void update(std::string_view data);
  void finish();

 private:
  // How many of `data`'s bytes belong to the current chunk: all of them, or up to its cut
  // (then `cut` is set).
  std::size_t scan(const unsigned char* data, std::size_t size, bool& cut);
  void endChunk();

  std::function<void(const Chunk&)> m_done;
  std::uint64_t m_offset = 0;  // where the current chunk starts
  std::uint32_t m_length = 0;
  std::uint64_t m_rolling = 0;
  std::optional<Sha256> m_hash;
};

// A file's index as the service serves it: "ORVOCDC1", the three sizes and the file's size
// (little-endian), the number of chunks, then each chunk's length and SHA-256. Offsets follow
// from the lengths.
[[nodiscard]] std::string encodeIndex(std::uint64_t file_size, const std::vector<Chunk>& chunks);
// Reads an index for a file of `file_size` bytes. Refuses (ErrorKind::Invalid) one cut by other
// sizes, cut short, with a chunk outside the sizes (only the last may be short), or whose chunks
// do not add up to the file.
[[nodiscard]] Result<std::vector<Chunk>> decodeIndex(std::string_view index, std::uint64_t file_size);

}  // namespace orvo::chunks
