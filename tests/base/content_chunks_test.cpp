/*
 * Cuts seeded pseudo-random data into chunks and checks where the cuts fall, then encodes such
 * chunks as an index and reads it back. The first test compares digests before and after an edit,
 * so a chunk that merely moved counts as unchanged. The second decodes an index against the size
 * of its file and expects a set of damaged or mismatched ones to be refused as Invalid, each with
 * its own reason.
 */
#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/content_chunks.h"

namespace orvo::chunks {
namespace {

using ::testing::HasSubstr;

// The same seed gives the same bytes on every run, so the chunk counts and bounds checked below
// cannot vary between runs. Each draw fills one byte with its low eight bits.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// `piece` sets only how much each update call receives; substr shortens the last one. The tail is
// flushed by finish(), so the chunks are complete only after it.
std::vector<Chunk> cut(std::string_view data, std::size_t piece = 1 << 20) {
  std::vector<Chunk> chunks;
  Chunker chunker([&](const Chunk& c) { chunks.push_back(c); });
  for (std::size_t at = 0; at < data.size(); at += piece) chunker.update(data.substr(at, piece));
  chunker.finish();
  return chunks;
}

std::set<Digest> digests(const std::vector<Chunk>& chunks) {
  std::set<Digest> out;
  for (const auto& c : chunks) out.insert(c.digest);
  return out;
}

// An edit changes only the chunks around it, wherever it shifts the rest; the cuts do not depend
// on how the bytes arrive, and every chunk keeps within its bounds.
TEST(ContentChunks, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string original = randomBytes(8 << 20, 1);
  const auto before = cut(original);
  std::string inserted = original;
  inserted.insert(100000, randomBytes(3000, 2));
  std::string removed = original;
  removed.erase(5000000, 70000);
  std::string overwritten = original;
  overwritten.replace(2000000, 10, "0123456789");
  // `data` is a reference: the edited strings must outlive the table.
  struct Case {
    const char* name;
    const std::string& data;
  } cases[] = {{"insertion near the start", inserted}, {"removal in the middle", removed}, {"bytes overwritten", overwritten}};
  const auto known = digests(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = cut(c.data);
    std::size_t changed = 0;
    std::uint64_t offset = 0;
    for (const auto& chunk : after) {
      EXPECT_EQ(chunk.offset, offset);
      offset += chunk.length;
      // Offsets are left out of this comparison: after the insertion, later chunks sit 3000 bytes
      // further on but keep their digests.
      if (!known.contains(chunk.digest)) ++changed;
    }
    EXPECT_EQ(offset, c.data.size());
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 3u) << "of " << after.size() << " chunks";
  }
  // Fed a byte at a time or in odd pieces, the same cuts.
  const std::string small = original.substr(0, 600000);
  const auto whole = cut(small);
  // With 600000 bytes, pieces of 4093 end in a short one of 2422, so uneven input is covered too.
  for (std::size_t piece : {1u, 4093u, 65536u}) {
    const auto pieces = cut(small, piece);
    ASSERT_EQ(pieces.size(), whole.size()) << piece;
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(pieces[i].digest, whole[i].digest) << piece;
  }
  // Sizes keep within their bounds, and gather around the average.
  for (std::size_t i = 0; i + 1 < before.size(); ++i) {
    EXPECT_GE(before[i].length, kMinSize);
    EXPECT_LE(before[i].length, kMaxSize);
  }
  const double average = static_cast<double>(original.size()) / static_cast<double>(before.size());
  EXPECT_GT(average, kAverageSize * 0.6);
  EXPECT_LT(average, kAverageSize * 1.6);
  // Bytes that never meet the mask are cut at the largest size; nothing gives no chunk.
  const auto zeros = cut(std::string(1 << 20, '\0'));
  ASSERT_EQ(zeros.size(), 4u);
  EXPECT_EQ(zeros[0].length, kMaxSize);
  EXPECT_TRUE(cut("").empty());
}

TEST(ContentChunks, AnIndexReadsBackAndOneThatDoesNotFitItsFileIsRefused) {
  const std::string data = randomBytes(1 << 20, 3);
  const auto chunks = cut(data);
  const std::string index = encodeIndex(data.size(), chunks);
  auto read = decodeIndex(index, data.size());
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ((*read)[i].offset, chunks[i].offset);
    EXPECT_EQ((*read)[i].length, chunks[i].length);
    EXPECT_EQ((*read)[i].digest, chunks[i].digest);
  }
  auto with_lengths = [&](std::vector<Chunk> changed, std::uint64_t size) { return encodeIndex(size, changed); };
  auto longer = chunks;
  longer.back().length += 1;
  auto fewer = chunks;
  fewer.pop_back();
  // The file cut into one-byte chunks: every byte its own range request.
  std::vector<Chunk> tiny(4000);
  // The lengths add up to the 4000 bytes claimed, so the sum check passes and only the
  // smallest-size rule can refuse this index.
  for (std::size_t i = 0; i < tiny.size(); ++i) tiny[i] = Chunk{i, 1, {}};
  std::string other_sizes = index;
  other_sizes[10] = 1;
  struct Case {
    const char* name;
    std::string index;
    std::uint64_t file_size;
    const char* why;
  } cases[] = {
      {"chunks past the file's end", with_lengths(longer, data.size()), data.size(), "do not add up"},
      {"chunks short of the file's end", with_lengths(fewer, data.size()), data.size(), "do not add up"},
      {"made for another file size", index, data.size() + 1, "another size"},
      {"cut short", index.substr(0, index.size() - 5), data.size(), "cut short"},
      {"cut with other sizes", other_sizes, data.size(), "other chunk sizes"},
      {"not an index", "<html>not found</html>", data.size(), "not an index"},
      {"chunks below the smallest size", encodeIndex(tiny.size(), tiny), tiny.size(), "a chunk of 1 bytes"},
  };
  // The reason is matched as well as the kind, since every case yields Invalid and one could
  // otherwise pass by failing an unrelated check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = decodeIndex(c.index, c.file_size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
    EXPECT_THAT(refused.error().text(), HasSubstr(c.why));
  }
}

}  // namespace
}  // namespace orvo::chunks
