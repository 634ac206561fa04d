// A file's chunk index as the service serves it: the file's size in the first eight bytes, the
// index after.

#include <cstdlib>
#include <cstring>

#include "base/content_chunks.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  const std::string_view index = fuzz::text(data + 8, size - 8);
  auto chunks = chunks::decodeIndex(index, file_size);
  if (!chunks) return 0;
  // An index taken is one that covers the file exactly, chunk after chunk.
  std::uint64_t at = 0;
  for (const auto& c : *chunks) {
    if (c.offset != at || c.length == 0) fuzz::fault("an index taken has a gap or an empty chunk");
    at += c.length;
  }
  if (at != file_size) fuzz::fault("an index taken does not cover its file");
  auto again = chunks::decodeIndex(chunks::encodeIndex(file_size, *chunks), file_size);
  if (!again || again->size() != chunks->size())
    fuzz::fault("an index written from a taken one is not taken back");
  return 0;
}
