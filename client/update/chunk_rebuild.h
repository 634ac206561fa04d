#pragma once

// The fetcher that rebuilds a changed file from the chunks the installed files already hold,
// fetching only the chunks they lack, and what it needs from the service: the file's chunk index.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/content_chunks.h"
#include "base/result.h"
#include "client/net/update_service.h"
#include "client/update/local_chunks.h"
#include "client/update/memory_budget.h"
#include "client/update/release_trust.h"
#include "client/update/transfer.h"

namespace orvo {

// The service's chunk index of the content `checksum`, for a file of `size` bytes, holding what
// it may take in `budget` while it is read and decoded: nothing when the service has none;
// ErrorKind::Invalid when it does not fit the file. With `trust`, only an index the signed release
// information names is fetched (the others count as none), and it must be the one named.
[[nodiscard]] Result<std::optional<std::vector<chunks::Chunk>>> fetchChunkIndex(
    net::UpdateServiceClient& service, MemoryBudget& budget, const std::string& checksum,
    std::int64_t size, const ReleaseTrust* trust = nullptr);

// Whether any of `wanted` lies in the installed files: if none does, one request for the whole
// file beats many for its parts.
[[nodiscard]] bool anyChunkHeld(const std::vector<chunks::Chunk>& wanted, const LocalChunks& local);

// Fetches bytes first..last (inclusive) of the file into the transfer.
using RangeFetch = std::function<Result<void>(std::uint64_t first, std::uint64_t last)>;

// Writes the file of `wanted` into `transfer` in order, from the bytes it already holds on: each
// chunk the installed files hold is read from disk (and checked as it is read), each run of chunks
// they lack is fetched as one range.
// The caller checks the whole file's hash afterwards.
[[nodiscard]] Result<void> rebuildFromChunks(Transfer& transfer,
                                             const std::vector<chunks::Chunk>& wanted,
                                             const LocalChunks& local,
                                             const RangeFetch& fetch_range);

}  // namespace orvo
