/*
 * Compares two releases by path and checksum, and prices the update in bytes, raw and as stored in
 * compressed form. diffReleases first sorts the paths into added, changed and removed, then
 * gathers the digests of the chunks the old files hold, and last walks each file to fetch against
 * that set, so the set must be complete before the last loop starts. listReleases is separate: it
 * joins the published versions with the channel list to say where each one is out. Neither writes
 * to the store.
 */
#include "service/release_diff.h"

#include <map>
#include <set>

#include "base/content_chunks.h"
#include "service/content_packing.h"

namespace orvo::service {
namespace {

using models::FileInfo;

// The raw digest bytes as a string, so that a set can order and find them.
std::string key(const chunks::Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// A file's chunks, from the index the service keeps of it; none when it has none.
Result<std::vector<chunks::Chunk>> chunksOf(ReleaseStore& store, const FileInfo& f) {
  // A missing index is an ordinary case and gives an empty list, which makes diffReleases count
  // the file whole; other read errors are passed on.
  auto index = store.chunkIndex(f.checksum);
  if (!index && is(index.error(), ErrorKind::NotFound)) return std::vector<chunks::Chunk>{};
  if (!index) return fail(index.error());
  return chunks::decodeIndex(*index, static_cast<std::uint64_t>(f.size));
}

// The pointers lead into `r`, which has to outlive the map. If a path is listed twice, the later
// entry wins.
std::map<std::string, const FileInfo*> byPath(const Release& r) {
  std::map<std::string, const FileInfo*> out;
  if (r.manifest.files) {
    for (const auto& f : *r.manifest.files) out[f.path] = &f;
  }
  return out;
}

}  // namespace

Result<std::vector<ReleaseSummary>> listReleases(ReleaseStore& store, const std::string& target) {
  auto versions = store.publishedVersions(target);
  if (!versions) return fail(versions.error());
  auto latest = store.latest(target);
  // Without a latest release the text stays empty, and no version is marked as latest.
  const std::string latest_version = latest ? (*latest)->manifest.version : "";
  auto channels = store.channels(target);
  std::vector<ReleaseSummary> out;
  for (const auto& [version, published] : *versions) {
    auto release = store.release(target, version);
    if (!release) return fail(release.error());
    ReleaseSummary s{version, published, 0, 0, version == latest_version, {}};
    // Channels that cannot be read only leave the labels out; the listing itself still succeeds.
    for (const auto& c : channels ? **channels : std::vector<ChannelState>{}) {
      if (c.current == version) {
        std::string where = c.name;
        // With a rollout at 10 percent, paused without a reason and private, the label grows to
        // "live 10% (paused) (private)".
        if (c.rollingOut()) where += " " + std::to_string(c.percent) + "%";
        if (c.paused)
          where += c.pause_reason.empty() ? " (paused)" : " (paused by " + c.pause_reason + ")";
        if (c.is_private) where += " (private)";
        s.channels.push_back(std::move(where));
      } else if (c.previous == version && c.rollingOut()) {
        s.channels.push_back(c.name + " previous");
      }
    }
    for (const auto& f : (*release)->manifest.files.value_or(std::vector<FileInfo>{})) {
      ++s.files;
      s.bytes += f.size;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<ReleaseDiff> diffReleases(ReleaseStore& store, const Release& from, const Release& to) {
  const auto old_files = byPath(from);
  const auto new_files = byPath(to);
  ReleaseDiff diff;
  std::vector<const FileInfo*> sources;
  std::vector<const FileInfo*> fetched;
  for (const auto& [path, f] : new_files) {
    auto old = old_files.find(path);
    if (old == old_files.end()) {
      diff.added.push_back(path);
    } else if (old->second->checksum != f->checksum) {
      diff.changed.push_back(path);
      // The size tested is that of the new file, while the chunks come from the old one.
      if (f->size >= kSignedIndexMinimum) sources.push_back(old->second);
    } else {
      continue;
    }
    fetched.push_back(f);
    diff.whole_bytes += f->size;
  }
  for (const auto& [path, f] : old_files) {
    if (new_files.contains(path)) continue;
    diff.removed.push_back(path);
    if (f->size >= chunks::kMinSize) sources.push_back(f);
  }
  std::set<std::string> held;
  for (const FileInfo* s : sources) {
    auto listed = chunksOf(store, *s);
    if (!listed) return fail(listed.error());
    for (const auto& c : *listed) held.insert(key(c.digest));
  }
  for (const FileInfo* f : fetched) {
    // Below the minimum the list is empty, so no chunk can be held and the file counts whole.
    auto listed = f->size >= kSignedIndexMinimum ? chunksOf(store, *f) : Result<std::vector<chunks::Chunk>>{};
    if (!listed) return fail(listed.error());
    auto form = readPackedForm(store.data() / "blobs", f->checksum);
    if (!form) return fail(form.error());
    // A form's frames are the file's chunks, one each.
    const bool framed = *form && (*form)->frames.size() == listed->size();
    std::int64_t missing = 0;
    std::int64_t missing_wire = 0;
    bool any_held = false;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const auto& c = (*listed)[i];
      if (held.contains(key(c.digest))) {
        any_held = true;
      } else {
        // For chunks of 500, 400 and 300 KiB with the first one held, 700 KiB are missing; with
        // none held, the whole 1200 KiB are counted below.
        missing += c.length;
        missing_wire += framed ? (*form)->frames[i].stored : c.length;
      }
    }
    const std::int64_t whole_wire = *form ? static_cast<std::int64_t>((*form)->storedSize()) : f->size;
    diff.whole_wire_bytes += whole_wire;
    // Without a chunk it holds, the launcher asks for the file whole.
    diff.reuse_bytes += any_held ? missing : f->size;
    diff.reuse_wire_bytes += any_held ? missing_wire : whole_wire;
  }
  return diff;
}

}  // namespace orvo::service
