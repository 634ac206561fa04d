/*
 * Decides whether a release or a blob may be had without a key, by whether a public channel offers
 * it. Releases are looked up in the store on each call, while blobs are answered from a set of
 * digests shared between threads under a mutex. That set is kept for kRecheck, then compared by
 * its offers' text and rebuilt only when the text differs.
 */
#include "service/routes/open_content.h"

#include <algorithm>
#include <vector>

#include "service/channels.h"
#include "service/content_packing.h"

namespace orvo::service {
namespace {

// The versions that the target's public channels offer.
std::vector<std::string> publicVersions(const std::vector<ChannelState>& channels) {
  std::vector<std::string> out;
  for (const auto& c : channels) {
    if (c.is_private) continue;
    for (auto& version : c.offered()) out.push_back(std::move(version));
  }
  return out;
}

// Each target's versions that a public channel offers, as "target\nversion\n..." in one text:
// equal texts mean equal sets.
std::string publicOffers(ReleaseStore& releases,
                         std::vector<std::pair<std::string, std::string>>* out) {
  // Two public versions of "game" give "game\n1.0\ngame\n1.1\n". The same offers in another order
  // give another text, which costs a rebuild but no wrong answer.
  std::string key;
  auto targets = releases.targetNames();
  if (!targets) return key;
  for (const auto& target : *targets) {
    auto channels = releases.channels(target);
    if (!channels) continue;
    for (auto& version : publicVersions(**channels)) {
      key += target + "\n" + version + "\n";
      if (out) out->emplace_back(target, std::move(version));
    }
  }
  return key;
}

}  // namespace

bool OpenContent::releaseOpen(ReleaseStore& releases, const std::string& target,
                              const std::string& version) {
  auto channels = releases.channels(target);
  if (!channels) return false;
  const auto offered = publicVersions(**channels);
  return std::find(offered.begin(), offered.end(), version) != offered.end();
}

bool OpenContent::blobOpen(ReleaseStore& releases, const std::string& digest) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(m_mutex);
    // Within kRecheck the store is not asked, so a change of channels can show up that much later.
    if (m_blobs && now - m_checked < kRecheck) return m_blobs->contains(digest);
  }
  std::vector<std::pair<std::string, std::string>> offers;
  const std::string key = publicOffers(releases, &offers);
  std::shared_ptr<const std::unordered_set<std::string>> blobs;
  {
    std::lock_guard lock(m_mutex);
    // Same offers: the set is kept and only its time renewed, sparing a read of each release.
    if (m_blobs && key == m_offers) {
      m_checked = now;
      blobs = m_blobs;
    }
  }
  if (!blobs) {
    auto made = std::make_shared<std::unordered_set<std::string>>();
    const auto folder = releases.data() / "blobs";
    for (const auto& [target, version] : offers) {
      auto release = releases.release(target, version);
      if (!release) continue;
      for (const auto& [path, blob] : (*release)->blob_by_path) {
        // Releases share many blobs; one already in the set does not have its packed form read
        // again.
        if (!made->insert(blob.digest).second) continue;
        if (auto packed = readPackedForm(folder, blob.digest); packed && *packed)
          made->insert((*packed)->object);
      }
    }
    blobs = made;
    // The set was built without the lock, so other requests did not wait for it; its three fields
    // change together.
    std::lock_guard lock(m_mutex);
    m_offers = key;
    m_blobs = blobs;
    m_checked = now;
  }
  return blobs->contains(digest);
}

}  // namespace orvo::service
