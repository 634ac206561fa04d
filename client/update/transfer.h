#pragma once

// One file's bytes on their way in: written beside the file's place as they arrive, hashed as
// they are written, counted for the page, held to the player's speed limit and stopped by Cancel.
// Every fetcher (whole file, resumed file, file rebuilt from chunks) writes through one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform/file_writer.h"
#include "base/rate_pace.h"
#include "base/result.h"
#include "base/sha256.h"
#include "client/update/update_meter.h"
#include "models/version_info.h"

namespace orvo {

// What a transfer reports to and hears from; every member may be null.
struct TransferControls {
  UpdateMeter* meter = nullptr;
  std::function<void(UpdateMeter&)> status;   // sends the meter's figures to the page
  const std::atomic<bool>* cancel = nullptr;  // the player's Cancel
  const std::atomic<bool>* halt = nullptr;    // another file of the update failed
  RatePace* pace = nullptr;                   // the player's speed limit
};

class Transfer {
 public:
  // `writer` is the entry's resumable file beside its place.
  Transfer(platform::FileWriter writer, const models::FileInfo& entry, TransferControls controls);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Takes up what an interrupted update left of this very content: its bytes are hashed again
  // (a kept file longer than the entry, or one whole but wrong, is emptied). Once it is whole and
  // right, complete() is true and nothing needs fetching. On failure the file is removed.
  [[nodiscard]] Result<void> resume();
  // Bytes the file held from before (after resume), and bytes it holds now.
  [[nodiscard]] std::int64_t held() const { return m_held; }
  [[nodiscard]] std::int64_t received() const { return m_received; }
  [[nodiscard]] std::int64_t reused() const { return m_reused; }
  [[nodiscard]] bool complete() const { return m_digest.has_value(); }

  // Bytes from the service, whole file or range, in order, which took `wire` bytes on the network
  // (fewer when they came compressed; by default as many). Fails (ErrorKind::Invalid) past the
  // entry's size, on a write the disk refused (writeError() then holds it), and with "Update
  // cancelled" once stopped; waits while the speed limit holds the transfer back.
  [[nodiscard]] Result<void> take(std::string_view bytes, std::int64_t wire = -1);
  // Bytes read from an installed file instead of fetched (a chunk of a rebuilt file).
  [[nodiscard]] Result<void> takeReused(std::string_view bytes);
  // Asked several times a second while bytes are awaited: sends the figures when due (the rate
  // falls while nothing comes); true once the transfer should stop.
  [[nodiscard]] bool ask();
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] bool cancelled() const { return m_controls.cancel && m_controls.cancel->load(); }

  // Empties the file, to be written from its start after all; `uncounted` bytes leave the meter.
  [[nodiscard]] Result<void> restart(std::int64_t uncounted);
  // The SHA-256 of every byte the file holds; once taken, nothing more may be written.
  [[nodiscard]] const std::string& digest();
  [[nodiscard]] const std::optional<Error>& writeError() const { return m_write_error; }
  [[nodiscard]] platform::FileWriter& writer() { return m_writer; }
  [[nodiscard]] const models::FileInfo& entry() const { return m_entry; }

 private:
  void counted(std::int64_t bytes);

  platform::FileWriter m_writer;
  const models::FileInfo& m_entry;
  TransferControls m_controls;
  std::optional<Sha256> m_hash{std::in_place};
  std::optional<std::string> m_digest;
  std::int64_t m_held = 0;
  std::int64_t m_received = 0;
  std::int64_t m_reused = 0;
  std::optional<Error> m_write_error;
};

}  // namespace orvo
