#include "client/update/file_fetcher.h"

#include "base/logging/log.h"
#include "base/path_text.h"
#include "client/update/chunk_rebuild.h"
#include "client/update/verification.h"

namespace orvo {
namespace fs = std::filesystem;

Result<platform::FileWriter> FileFetcher::fetch(const fs::path& folder, const fs::path& relative,
                                                const models::FileInfo& entry) const {
  auto writer = platform::FileWriter::createResumable(folder, relative, entry.checksum);
  if (!writer) {
    log::error("Error saving file").err(writer.error()).str("file", entry.path);
    return fail(writer.error());
  }
  Transfer transfer(std::move(*writer), entry, m_options.controls);
  if (auto resumed = transfer.resume(); !resumed) return fail(resumed.error());
  if (!transfer.complete()) {
    if (auto received = receive(transfer); !received)
      return fail(failed(transfer, folder / relative, received.error()));
  }
  if (auto verified = verifyReceived(entry, transfer.digest()); !verified) {
    transfer.writer().abort();
    log::error("Error downloading file").err(verified.error()).str("file", entry.path);
    return fail(verified.error());
  }
  return std::move(transfer.writer());
}

Result<void> FileFetcher::receive(Transfer& transfer) const {
  std::set<std::size_t> served;
  bool index_failed = false;
  if (!m_options.content) return receiveOnce(transfer, served, index_failed);
  // Bytes that proved wrong are fetched again from the hosts still trusted: each round distrusts
  // at least the host that sent them, so there are at most as many rounds as hosts.
  ContentHosts& hosts = m_options.content->hosts;
  const models::FileInfo& entry = transfer.entry();
  for (std::size_t round = 0;; ++round) {
    served.clear();
    auto r = receiveOnce(transfer, served, index_failed);
    const bool wrong = r ? transfer.digest() != entry.checksum : is(r.error(), ErrorKind::Invalid);
    // No content host could send it (a cache down, content not yet on a mirror): the file route
    // still can, and says what happened if the release changed meanwhile. Not so when the service
    // itself failed to send the chunk index: the file route would send the rest whole. A file
    // being rebuilt goes on being rebuilt, its missing chunks fetched by path.
    if (!r && !wrong && !index_failed && !is(r.error(), ErrorKind::Untrusted) &&
        !transfer.stopped() && !transfer.writeError()) {
      log::warn("No content host could send the file; fetching it by path").err(r.error()).str("file", entry.path);
      return receiveOnce(transfer, served, index_failed, false);
    }
    if (!wrong) return r;
    // A whole file that does not match: any host that sent part of it may have lied.
    if (r) hosts.distrust(served);
    if (!hosts.anyTrusted() || served.empty() || round >= hosts.count()) return r;
    log::warn("Wrong bytes from a content host; fetching the file again from the next")
        .str("file", entry.path)
        .str("error", r ? std::string("checksum mismatch") : r.error().text());
    if (auto restarted = transfer.restart(transfer.received()); !restarted) return restarted;
  }
}

Result<void> FileFetcher::receiveOnce(Transfer& transfer, std::set<std::size_t>& served,
                                      bool& index_failed, bool by_hash) const {
  const models::FileInfo& entry = transfer.entry();
  // A file resumed halfway through its rebuilding is rebuilt on, not fetched for the rest.
  if (m_options.reuse && m_options.chunk_index && entry.size >= kReuseMinimum) {
    auto rebuilt = rebuild(transfer, served, index_failed, by_hash);
    if (!rebuilt) return fail(rebuilt.error());
    if (*rebuilt) {
      if (transfer.digest() == entry.checksum) return {};
      log::warn("The rebuilt file does not match its hash; fetching it whole")
          .str("file", entry.path);
      if (auto r = transfer.restart(transfer.received()); !r) return r;
    }
  }
  return fetchRest(transfer, served, by_hash);
}

Result<bool> FileFetcher::rebuild(Transfer& transfer, std::set<std::size_t>& served,
                                  bool& index_failed, bool by_hash) const {
  const models::FileInfo& entry = transfer.entry();
  // With no installed chunk to take (a first install), the index could change nothing: a round
  // trip for each large file saved.
  const LocalChunks& local = m_options.reuse();
  if (local.size() == 0) return false;
  auto listed = m_options.chunk_index(entry.checksum, entry.size);
  // An index that contradicts the signed release information means the service (or what stands
  // in front of it) is not to be trusted with this update.
  if (!listed && is(listed.error(), ErrorKind::Untrusted)) {
    log::error("Refused the service's chunk index").err(listed.error()).str("file", entry.path);
    return fail(listed.error());
  }
  // The index could not be fetched (the connection failed or broke off): that is not an index the
  // service lacks. The file waits, with what it kept, for the next attempt, which can still
  // rebuild it; fetched whole instead, a delta cut off halfway became a full download.
  if (!listed && is(listed.error(), ErrorKind::Network)) {
    log::error("Error downloading the chunk index").err(listed.error()).str("file", entry.path);
    index_failed = true;
    return fail(listed.error());
  }
  if (!listed) {
    log::warn(is(listed.error(), ErrorKind::Invalid)
                  ? "Refused the service's chunk index; fetching the file whole"
                  : "No chunk index; fetching the file whole")
        .err(listed.error())
        .str("file", entry.path);
    return false;
  }
  if (!*listed) return false;
  if (!anyChunkHeld(**listed, local)) return false;
  auto fetchRange = [&](std::uint64_t first, std::uint64_t last) {
    if (m_options.content && by_hash)
      return fetchContent(*m_options.content, transfer, first, last + 1, served);
    return m_options.service->downloadRange(
        m_options.target, entry.path, first, last,
        [&](std::string_view bytes) { return transfer.take(bytes); },
        [&] { return transfer.ask(); }, entry.checksum);
  };
  if (auto r = rebuildFromChunks(transfer, **listed, local, fetchRange); !r) return fail(r.error());
  log::info("Rebuilt a file from the installed files")
      .str("file", entry.path)
      .num("reused", transfer.reused())
      .num("kept", transfer.held())
      .num("fetched", transfer.received() - transfer.reused() - transfer.held());
  return true;
}

Result<void> FileFetcher::fetchRest(Transfer& transfer, std::set<std::size_t>& served, bool by_hash) const {
  const models::FileInfo& entry = transfer.entry();
  const std::int64_t have = transfer.received();
  if (have > 0) log::info("Resuming download").str("file", entry.path).num("offset", have);
  if (m_options.content && by_hash) {
    return fetchContent(*m_options.content, transfer, static_cast<std::uint64_t>(have),
                        static_cast<std::uint64_t>(entry.size), served);
  }
  return m_options.service->downloadFileFrom(
      m_options.target, entry.path, static_cast<std::uint64_t>(have),
      [&](std::uint64_t start) -> Result<void> {
        if (start == static_cast<std::uint64_t>(have)) return {};
        // The service sent the whole file after all: what was kept goes.
        log::info("The service sent the whole file; starting it again").str("file", entry.path);
        return transfer.restart(have);
      },
      [&](std::string_view bytes) { return transfer.take(bytes); }, [&] { return transfer.ask(); },
      entry.checksum);
}

Error FileFetcher::failed(Transfer& transfer, const fs::path& path, Error error) const {
  const models::FileInfo& entry = transfer.entry();
  if (transfer.stopped()) {
    transfer.writer().keep();
    if (transfer.cancelled()) {
      log::info("Update cancelled").str("file", entry.path).num("kept", transfer.received());
      return Error("Update cancelled");
    }
    log::info("Download stopped: another file of the update failed")
        .str("file", entry.path)
        .num("kept", transfer.received());
    return Error("stopped because another file of the update failed");
  }
  // Bytes that arrived intact stay for the next attempt. Content that broke a promise does not,
  // nor a file the disk could not take (its space is the player's to free).
  const auto& write_error = transfer.writeError();
  if (is(error, ErrorKind::Invalid) || write_error) {
    transfer.writer().abort();
  } else {
    transfer.writer().keep();
  }
  if (write_error) {
    log::error("Error writing file").err(*write_error).str("file", pathText(path));
    log::error("Error saving file").err(*write_error).str("file", entry.path);
  } else {
    log::error("Error downloading file").err(error).str("file", entry.path);
  }
  return error;
}

}  // namespace orvo
