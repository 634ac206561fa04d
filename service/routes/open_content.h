#pragma once

// What the routes that take no key (content by hash, the signed metadata's files) may serve: the
// releases a public channel offers and their blobs. A release only a private channel offers, and
// the blobs only such releases name, reach launchers through the routes that check their key.
// A release that no channel offers any more is left out too: launchers never ask for it, and the
// caches that held it keep what they have.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "service/file_stamp.h"
#include "service/release_store.h"

namespace orvo::service {

class OpenContent {
 public:
  // Whether a public channel of `target` offers `version` (a target published before channels
  // offers its latest on live).
  [[nodiscard]] static bool releaseOpen(ReleaseStore& releases, const std::string& target,
                                        const std::string& version);

  // Whether a release a public channel offers names the blob `digest`, as a file or as the object
  // of a file's compressed form. What public channels offer is looked at as often as the stores
  // look at their files (kRecheck), not on every content request, which would list the targets
  // each time; the set is made again only when that changed, and many requests at once share it.
  [[nodiscard]] bool blobOpen(ReleaseStore& releases, const std::string& digest);

 private:
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_checked;  // when the offers were last looked at
  std::string m_offers;  // the public offers the set was made for
  std::shared_ptr<const std::unordered_set<std::string>> m_blobs;
};

}  // namespace orvo::service
