#pragma once

// Writes one installed file so that it is never seen half written: the bytes go to a temporary
// file beside the destination, which replaces the destination in one rename once complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace orvo::platform {

// Refuses (ErrorKind::Invalid, naming `relative`) a path below `root` that would leave it: one of
// the folders on its way exists and is a link, or a junction on Windows, that leads out of `root`.
// `relative` is cleaned (no "..", not absolute); `root` itself may be a link. Makes nothing.
[[nodiscard]] Result<void> checkBeneath(const std::filesystem::path& root,
                                        const std::filesystem::path& relative);

class FileWriter {
 public:
  // Creates the temporary file for `root`/`relative`. The folders on the way are resolved beneath
  // `root`, never through a link that leaves it (refused as checkBeneath does), and made (0755)
  // where missing; the file lands in the folder that was resolved, whatever is renamed meanwhile.
  [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& root,
                                                 const std::filesystem::path& relative);
  // The same, for a file directly in a folder the caller chose.
  [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& destination) {
    return create(destination.parent_path(), destination.filename());
  }
  // A temporary file that outlives an interrupted update: named after `key` (the content's
  // hash), left in place by `keep`, and continued by the next createResumable with the same key.
  [[nodiscard]] static Result<FileWriter> createResumable(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative,
                                                          std::string_view key);
  FileWriter(FileWriter&& other) noexcept
      : m_destination(std::move(other.m_destination)),
        m_temp(std::move(other.m_temp)),
        m_folder(std::exchange(other.m_folder, -1)),
        m_handle(std::exchange(other.m_handle, -1)),
        m_resumed(other.m_resumed),
        m_written(other.m_written),
        m_flushing_from(other.m_flushing_from),
        m_synced(other.m_synced) {}
  FileWriter& operator=(FileWriter&&) = delete;
  // Removes the temporary file unless committed.
  ~FileWriter() {
    abort();
    closeFolder();
  }

  [[nodiscard]] Result<void> write(std::string_view chunk);
  // Told once when the destination is held by another program and the commit waits for it.
  using WaitNotice = std::function<void(const std::filesystem::path& destination)>;
  // Gives the file `mode` (the nine permission bits only), flushes it and moves it over the
  // destination, replacing a read-only file there too. Where another program holds the
  // destination (Windows), it tries again for about 30 s, then fails naming the file and, where
  // Windows can tell, the program. A failure of the mode change has ErrorKind::Invalid, so the
  // caller can tell it from a failed write.
  [[nodiscard]] Result<void> commit(std::uint32_t mode, const WaitNotice& waiting = {});
  // Asks the disk to start writing what the file holds, without waiting: a commit soon after
  // then waits less. Does nothing where the system offers no such request.
  void startFlush();
  // Flushes what the file holds to the disk now, so that its commit need not: the files of a batch
  // flushed at once, from several threads, share the file system's journal commit and the disk's
  // cache flush, where flushed one after another each waits for its own. A failure is left for
  // the commit to meet again.
  void syncData();
  // Removes the temporary file now.
  void abort();

  // Bytes that a resumable file already held when it was opened.
  [[nodiscard]] std::uint64_t resumedSize() const { return m_resumed; }
  // Reads back the bytes the file holds, in order (the hash of a resumed download needs them).
  [[nodiscard]] Result<void> readBack(const std::function<void(std::string_view)>& sink);
  // Empties the file, to be written from its start after all.
  [[nodiscard]] Result<void> restart();
  // Closes the file and leaves it for a later update to continue.
  void keep();

  // The name of the resumable file of `filename` for `key`, and whether a name is that of any
  // resumable file (which an update keeps only when it still wants that content).
  [[nodiscard]] static std::filesystem::path resumableName(const std::filesystem::path& filename,
                                                           std::string_view key);
  [[nodiscard]] static bool isResumable(const std::filesystem::path& name);

  // True for the names of temporary files this class makes; a later update removes those an
  // interrupted one left behind.
  [[nodiscard]] static bool isLeftover(const std::filesystem::path& name);

 private:
  FileWriter(std::filesystem::path destination, std::filesystem::path temp, intptr_t folder,
             intptr_t handle)
      : m_destination(std::move(destination)), m_temp(std::move(temp)), m_folder(folder), m_handle(handle) {}
  void closeFolder();

  std::filesystem::path m_destination;  // for messages and, where no folder handle works, the rename
  std::filesystem::path m_temp;         // the temporary file's name in the folder
  intptr_t m_folder = -1;               // the resolved folder, held open until the file is in place
  intptr_t m_handle = -1;
  std::uint64_t m_resumed = 0;
  // Where the file ends, and from where its bytes have not yet been handed to the disk: the
  // flush at commit then waits only for the last few.
  std::uint64_t m_written = 0;
  std::uint64_t m_flushing_from = 0;
  bool m_synced = false;  // flushed by syncData, nothing written since
};

}  // namespace orvo::platform
