#pragma once

// The fetch stage of an update: one manifest entry received beside its place and verified, ready
// for the committer. What an interrupted update received of the same content is continued (a
// range request); a large file whose chunk index the service offers is rebuilt from the chunks
// the installed files hold; anything else is fetched whole.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/content_chunks.h"
#include "base/platform/file_writer.h"
#include "base/result.h"
#include "client/net/update_service.h"
#include "client/update/content_fetch.h"
#include "client/update/local_chunks.h"
#include "client/update/transfer.h"
#include "models/version_info.h"

namespace orvo {

// Below this size a file is fetched whole: its index and ranges would cost more than they save.
inline constexpr std::int64_t kReuseMinimum = 1 << 20;

class FileFetcher {
 public:
  // The chunks the installed files hold, found when the first file asks (may take a while).
  using ReuseSource = std::function<const LocalChunks&()>;
  // The service's chunk index of a content hash and size, as fetchChunkIndex gives it.
  using ChunkIndex = std::function<Result<std::optional<std::vector<chunks::Chunk>>>(
      const std::string& checksum, std::int64_t size)>;

  struct Options {
    net::UpdateServiceClient* service = nullptr;
    std::string target;
    TransferControls controls;
    // Both set: large files are rebuilt from installed chunks where the service has an index.
    ReuseSource reuse;
    ChunkIndex chunk_index;
    // Set: bytes come by their hash from the content hosts (compressed where they can), and a
    // file whose bytes were wrong is fetched again from the hosts still trusted.
    const ContentSource* content = nullptr;
  };

  explicit FileFetcher(Options options) : m_options(std::move(options)) {}

  // Receives `entry` beside `folder`/`relative` and checks its hash; the writer then holds the
  // checked file, ready to commit. Thread-safe: several files are fetched at once. A stopped
  // transfer (Cancel, or another file failed) keeps what arrived, as does one whose connection
  // broke; bytes that broke a promise (too long, wrong hash) and files the disk refused are
  // removed.
  [[nodiscard]] Result<platform::FileWriter> fetch(const std::filesystem::path& folder,
                                                   const std::filesystem::path& relative,
                                                   const models::FileInfo& entry) const;

 private:
  // Every byte still missing, by rebuilding or from the service; the transfer's digest is then
  // that of the whole file.
  Result<void> receive(Transfer& transfer) const;
  // One attempt at it, by hash from the content hosts where there are any (with `by_hash`) or
  // else by path; the content hosts that sent bytes are added to `served`, and `index_failed` is
  // set when the chunk index could not be fetched.
  Result<void> receiveOnce(Transfer& transfer, std::set<std::size_t>& served, bool& index_failed,
                           bool by_hash = true) const;
  // True once every byte went to the transfer; false, with nothing written, when the file is
  // better fetched whole.
  Result<bool> rebuild(Transfer& transfer, std::set<std::size_t>& served, bool& index_failed,
                       bool by_hash) const;
  // From the first byte the transfer lacks to the end (all of it when the service ignores ranges),
  // by hash from the content hosts when there are any, else (or with `by_hash` false) by path.
  Result<void> fetchRest(Transfer& transfer, std::set<std::size_t>& served, bool by_hash = true) const;
  // The failure of a fetch, told and logged as the player and the next update need it.
  Error failed(Transfer& transfer, const std::filesystem::path& path, Error error) const;

  Options m_options;
};

}  // namespace orvo
