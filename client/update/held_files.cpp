/*
 * Polls the update's files until none is held, going through them from the first again each round
 * and stopping at the first one held. Cancel is looked at only while a file is held, so with
 * nothing held the result is false even if it is set.
 */
#include "client/update/held_files.h"

#include <chrono>
#include <thread>

#include "base/logging/log.h"
#include "base/platform/files.h"

namespace orvo {

Result<bool> waitWhileHeld(const std::filesystem::path& folder,
                           const std::vector<std::filesystem::path>& paths,
                           const std::vector<models::FileInfo>& files,
                           const std::atomic<bool>& cancel,
                           const std::function<void(const std::string& file)>& waiting) {
  for (bool told = false;;) {
    std::string held;
    std::string holders;
    for (std::size_t i = 0; i < files.size() && held.empty(); ++i) {
      if (auto by = platform::heldByOtherProgram(folder / paths[i])) {
        held = files[i].path;
        holders = *by;
      }
    }
    if (held.empty()) return told;
    if (!told) {
      log::warn("A file of the update is in use by another program; waiting for it")
          .str("file", held)
          .str("programs", holders);
    }
    told = true;
    waiting(held);
    // A second in ten short sleeps, so a cancel is noticed within about 100 ms.
    for (int step = 0; step < 10 && !cancel; ++step)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cancel) {
      log::info("Update cancelled while a file was in use").str("file", held);
      return fail("Update cancelled");
    }
  }
}

}  // namespace orvo
