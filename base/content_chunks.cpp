#include "base/content_chunks.h"

namespace orvo::chunks {
namespace {

// 256 fixed random numbers, one per byte value: the rolling hash adds the byte's number after
// shifting, so each bit of the hash depends on the last 64 bytes only.
constexpr std::array<std::uint64_t, 256> gearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4f72766f43444331ULL;  // fixed: service and launcher must cut alike
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ULL;  // splitmix64
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr auto kGear = gearTable();

// Normalised cutting: before the average size a cut needs 18 top bits clear (rarer), after it 14
// (likelier), which gathers chunk sizes around the average.
constexpr std::uint64_t kMaskBefore = ~std::uint64_t{0} << (64 - 18);
constexpr std::uint64_t kMaskAfter = ~std::uint64_t{0} << (64 - 14);

constexpr char kMagic[8] = {'O', 'R', 'V', 'O', 'C', 'D', 'C', '1'};
constexpr std::size_t kHeaderSize = 8 + 3 * 4 + 8 + 8;
constexpr std::size_t kEntrySize = 4 + 32;

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
std::uint64_t get(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

}  // namespace

Chunker::Chunker(std::function<void(const Chunk&)> done) : m_done(std::move(done)) { m_hash.emplace(); }

std::size_t Chunker::scan(const unsigned char* data, std::size_t size, bool& cut) {
  cut = false;
  std::size_t i = 0;
  // The first bytes of a chunk are never a cut: no need to roll over them.
  if (m_length < kMinSize) {
    i = std::min<std::size_t>(size, kMinSize - m_length);
    m_length += static_cast<std::uint32_t>(i);
    if (m_length < kMinSize) return i;
  }
  for (; i < size; ++i) {
    m_rolling = (m_rolling << 1) + kGear[data[i]];
    ++m_length;
    const std::uint64_t mask = m_length < kAverageSize ? kMaskBefore : kMaskAfter;
    if ((m_rolling & mask) == 0 || m_length >= kMaxSize) {
      cut = true;
      return i + 1;
    }
  }
  return size;
}

void Chunker::endChunk() {
  m_done(Chunk{m_offset, m_length, m_hash->digest()});
  m_offset += m_length;
  m_length = 0;
  m_rolling = 0;
  m_hash.emplace();
}

void Chunker::update(std::string_view data) {
  while (!data.empty()) {
    bool cut = false;
    const std::size_t taken = scan(reinterpret_cast<const unsigned char*>(data.data()), data.size(), cut);
    m_hash->update(data.substr(0, taken));
    data.remove_prefix(taken);
    if (cut) endChunk();
  }
}

void Chunker::finish() {
  if (m_length > 0) endChunk();
}

std::string encodeIndex(std::uint64_t file_size, const std::vector<Chunk>& chunks) {
  std::string out(kMagic, sizeof kMagic);
  out.reserve(kHeaderSize + chunks.size() * kEntrySize);
  put(out, kMinSize, 4);
  put(out, kAverageSize, 4);
  put(out, kMaxSize, 4);
  put(out, file_size, 8);
  put(out, chunks.size(), 8);
  for (const auto& c : chunks) {
    put(out, c.length, 4);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

Result<std::vector<Chunk>> decodeIndex(std::string_view index, std::uint64_t file_size) {
  auto refuse = [](const std::string& why) { return fail("refusing a chunk index: " + why, ErrorKind::Invalid); };
  if (index.size() < kHeaderSize || index.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
    return refuse("not an index");
  }
  if (get(index, 8, 4) != kMinSize || get(index, 12, 4) != kAverageSize || get(index, 16, 4) != kMaxSize) {
    return refuse("cut with other chunk sizes");
  }
  if (get(index, 20, 8) != file_size) return refuse("made for a file of another size");
  const std::uint64_t count = get(index, 28, 8);
  if (count > (index.size() - kHeaderSize) / kEntrySize || index.size() != kHeaderSize + count * kEntrySize) {
    return refuse("cut short or too long");
  }
  std::vector<Chunk> chunks;
  chunks.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + i * kEntrySize;
    Chunk c;
    c.offset = offset;
    c.length = static_cast<std::uint32_t>(get(index, at, 4));
    if (c.length == 0 || c.length > kMaxSize) return refuse("a chunk of " + std::to_string(c.length) + " bytes");
    std::copy(index.begin() + at + 4, index.begin() + at + kEntrySize, reinterpret_cast<char*>(c.digest.data()));
    // Only a file's last chunk may be shorter than the minimum: an index of tiny chunks would
    // make a launcher ask for thousands of ranges.
    if (c.length < kMinSize && i + 1 != count) return refuse("a chunk of " + std::to_string(c.length) + " bytes");
    offset += c.length;
    if (offset > file_size) break;
    chunks.push_back(c);
  }
  if (offset != file_size) return refuse("its chunks do not add up to the file's " + std::to_string(file_size) + " bytes");
  return chunks;
}

}  // namespace orvo::chunks
