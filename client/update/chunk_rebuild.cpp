#include "client/update/chunk_rebuild.h"

#include <algorithm>

namespace orvo {

Result<std::optional<std::vector<chunks::Chunk>>> fetchChunkIndex(net::UpdateServiceClient& service,
                                                                  MemoryBudget& budget,
                                                                  const std::string& checksum,
                                                                  std::int64_t size, const ReleaseTrust* trust) {
  if (trust && !trust->namesChunkIndex(checksum)) return std::optional<std::vector<chunks::Chunk>>();
  // The most a valid index of a file this size can take, encoded and decoded: one entry per
  // smallest chunk.
  constexpr std::uint64_t kPerChunk = 36 + sizeof(chunks::Chunk);
  // The extra one counts a short last chunk: a size of ten and a half smallest chunks allows 11
  // entries. A negative size counts as zero.
  const std::uint64_t most =
      (static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) / chunks::kMinSize + 1) *
      kPerChunk;
  MemoryBudget::Reservation held(budget, most);
  auto index = service.downloadChunkIndex(
      checksum, static_cast<std::size_t>(std::min<std::uint64_t>(most, 128 << 20)));
  if (!index) return fail(index.error());
  if (!*index) return std::optional<std::vector<chunks::Chunk>>();
  if (trust) {
    if (auto ok = trust->checkChunkIndex(checksum, **index); !ok) return fail(ok.error());
  }
  auto listed = chunks::decodeIndex(**index, static_cast<std::uint64_t>(size));
  if (!listed) return fail(listed.error());
  return std::optional<std::vector<chunks::Chunk>>(std::move(*listed));
}

bool anyChunkHeld(const std::vector<chunks::Chunk>& wanted, const LocalChunks& local) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const chunks::Chunk& c) { return local.find(c.digest); });
}

Result<void> rebuildFromChunks(Transfer& transfer, const std::vector<chunks::Chunk>& wanted,
                               const LocalChunks& local, const RangeFetch& fetch_range) {
  LocalChunks::Reader reader(local);
  std::string bytes;
  // A transfer resumed after a pause, a cut-off or a kill goes on from what it kept.
  const auto from = static_cast<std::uint64_t>(transfer.received());
  std::uint64_t run_first = from;
  std::uint64_t run_end = from;
  auto fetchRun = [&]() -> Result<void> {
    if (run_end == run_first) return {};
    return fetch_range(run_first, run_end - 1);
  };
  for (const auto& c : wanted) {
    if (c.offset + c.length <= from) continue;
    auto place = local.find(c.digest);
    if (!place || !reader.read(*place, c.digest, bytes)) {
      run_end = c.offset + c.length;
      continue;
    }
    if (auto r = fetchRun(); !r) return r;
    run_first = run_end = c.offset + c.length;
    // A chunk the kept bytes end inside: checked whole as it was read, taken from where they end.
    const std::string_view rest =
        std::string_view(bytes).substr(from > c.offset ? from - c.offset : 0);
    if (auto r = transfer.takeReused(rest); !r) return r;
  }
  return fetchRun();
}

}  // namespace orvo
