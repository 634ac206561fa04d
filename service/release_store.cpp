/*
 * Publishes folders as releases, serves their metadata, moves channels between them and removes
 * what nothing names any longer. File contents are blobs named by their SHA-256 digest and shared
 * by all targets; a release is a manifest that points at them, and channels say which releases are
 * offered. ReleaseStore holds the procedures and calls published, commit, storedChannels and the
 * like, which FolderReleaseStore carries out with plain files and renames. Content is written
 * before the metadata that names it, and when signed metadata is in use the commit is handed to it
 * as a callback. A lock keeps the clean-up apart from a running publish, and mutexes guard the
 * caches that requests share.
 */
#include "service/release_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <tuple>

#include "base/content_chunks.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/detail/beneath_linux.h"
#include "base/platform/files.h"
#include "base/platform/process.h"
#include "base/sha256.h"
#include "models/manifest_paths.h"
#include "service/content_packing.h"
#include "service/file_stamp.h"
#include "service/folder_lock.h"
#include "service/launcher_release.h"
#include "service/release_uploads.h"
#include "service/temp_suffix.h"

namespace orvo::service {
namespace fs = std::filesystem;
namespace {

// What a worker in publish hands back for one file: the digest that names the blob, and what the
// manifest needs to describe it.
struct Hashed {
  std::string digest;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::string chunk_index;  // the blob's chunks, encoded
};

// Copies `source` into a temporary file beside the blobs while hashing the very bytes copied,
// then moves it into place under its digest (unless that blob exists already). Its chunk index is
// returned, for the metadata store to keep.
Result<Hashed> storeBlob(const fs::path& folder, const std::string& relative, const fs::path& blobs,
                         int packing_level) {
  // Opened once, beneath the folder and without following a link at its name, and hashed as it
  // was opened: a file swapped for a link after the walk (to the signing key, say) is refused.
  const fs::path source = folder / relative;
  auto parent = platform::detail::openFolder(folder, pathFromText(relative), false, "publish");
  if (!parent) return fail(parent.error());
  // A successful result with a negative descriptor means the parent folder is not there, so the
  // error text is built from ENOENT and not from errno.
  if (parent->get() < 0) return fail("open " + source.string() + ": " + std::strerror(ENOENT), ErrorKind::NotFound);
  const std::string name = pathText(pathFromText(relative).filename());
  // O_NONBLOCK keeps the open from hanging when a pipe without a writer stands at this name; the
  // check of the file type below then refuses it.
  int in = ::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0 && errno == ELOOP) {
    return fail("refusing to publish a symbolic link: " + source.string(), ErrorKind::Invalid);
  }
  if (in < 0) return fail("open " + source.string() + ": " + std::strerror(errno), ErrorKind::Io);
  struct stat st {};
  // Asked of the open descriptor, so type and mode belong to the very file that is read, even if
  // the name has been replaced since.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail("refusing to publish " + source.string() + ": it is not a file", ErrorKind::Invalid);
  }
  // Placed inside the blobs folder so that the later rename stays on one file system.
  // collectGarbage recognises leftovers by the start of this name.
  const fs::path tmp = blobs / ("incoming" + tempSuffix());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return fail("create " + tmp.string() + ": " + std::strerror(errno), ErrorKind::Io);
  }
  Sha256 hash;
  // The file's chunks, for launchers that rebuild it from what they already have.
  std::vector<chunks::Chunk> cuts;
  // Cuts arrive in file order while the bytes stream through, so the file is read only once for
  // copy, digest and chunks.
  chunks::Chunker chunker([&](const chunks::Chunk& c) { cuts.push_back(c); });
  std::vector<char> buf(1 << 20);
  std::int64_t size = 0;
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Error("read " + source.string() + ": " + std::strerror(errno), ErrorKind::Io);
      break;
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    chunker.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size += n;
    // A write may take fewer bytes than asked: if 600 of 1000 are taken, the next round writes the
    // remaining 400 from offset 600.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = Error("write " + tmp.string() + ": " + std::strerror(errno), ErrorKind::Io);
        break;
      }
      off += w;
    }
    // The break in the write loop leaves only that loop; this one ends the reading too.
    if (failure) break;
  }
  ::close(in);
  // Flushed before the rename, so that a crash does not leave a blob under its digest whose bytes
  // never reached the disk.
  if (!failure && ::fsync(out) != 0) failure = Error("sync failed", ErrorKind::Io);
  ::close(out);
  if (failure) {
    ::unlink(tmp.c_str());
    return fail(*failure);
  }
  // Only here does the chunker learn that no more bytes follow, so this has to come before `cuts`
  // is encoded.
  chunker.finish();
  Hashed h{hash.hexDigest(), size, static_cast<std::uint32_t>(st.st_mode & 0777),
           chunks::encodeIndex(static_cast<std::uint64_t>(size), cuts)};
  // Blobs are spread over folders named by the first two digits: a digest starting "ab12" lies in
  // blobs/ab. A failure to create the folder shows up as a failed rename below.
  const fs::path dir = blobs / h.digest.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path final_path = dir / h.digest;
  // Two workers with equal files can both find nothing here; the second rename then replaces the
  // first blob with the same bytes.
  if (fs::exists(final_path, ec)) {
    ::unlink(tmp.c_str());
    // Reused: as new as a blob just written, for the clean-up's grace.
    ::utimensat(AT_FDCWD, final_path.c_str(), nullptr, 0);
  } else if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("store blob " + final_path.string() + ": " + std::strerror(err), ErrorKind::Io);
  }
  // Done for a reused blob as well, so content first stored without a compressed form can gain one
  // later. A level of zero or less skips it.
  if (packing_level > 0) {
    if (auto packed = packBlob(blobs, h.digest, cuts, packing_level); !packed) return fail(packed.error());
  }
  return h;
}

}  // namespace

// Accepts 1 to 128 characters, letters, digits and ". _ - +", without a leading dot. A name that
// passes is a single path component: "1.2.0+b7" is accepted, while "..", "a/b" and ".hidden" are
// not.
bool isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
           c == '+';
  });
}

// Joins the name as it stands; checking it is left to the callers.
fs::path FolderReleaseStore::targetDir(const std::string& target) const {
  return m_data / "targets" / target;
}

fs::path ReleaseStore::blobPath(const std::string& digest) const {
  return m_data / "blobs" / digest.substr(0, 2) / digest;
}

// The index lies beside its blob under the same digest. collectGarbage removes it by the same
// ending, so the two must change together.
fs::path FolderReleaseStore::chunkIndexPath(const std::string& digest) const {
  return m_data / "blobs" / digest.substr(0, 2) / (digest + ".chunks");
}

// One wording for both places that can find this out: the early check in publish and the rename in
// commit.
Error ReleaseStore::alreadyPublished(const std::string& target, const std::string& version) {
  return Error("version " + version + " of " + target + " is already published", ErrorKind::AlreadyExists);
}

// Parses the manifest once and prepares what requests need from it: the complete HTTP answer and a
// map from each path to its blob. The result is shared as const, so many requests can hold it
// without a lock.
Result<std::shared_ptr<const Release>> ReleaseStore::makeRelease(std::string manifest_text, std::string signature,
                                                                  const std::string& name) {
  auto manifest = models::parseVersionInfo(manifest_text);
  if (!manifest) return fail(wrap("damaged manifest of " + name + ": ", manifest.error()));
  auto release = std::make_shared<Release>();
  release->manifest = std::move(*manifest);
  // Kept byte for byte, because the signature covers this exact text and not a re-encoded form of
  // it.
  release->manifest_text = std::move(manifest_text);
  release->signature = std::move(signature);
  // The same header fields as every other text answer of the service.
  release->manifest_answer = std::make_shared<const std::string>(
      "HTTP/1.1 200 OK\r\nServer: orvo-update-service\r\nContent-Type: application/json\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " +
      std::to_string(release->manifest_text.size()) + "\r\n\r\n" + release->manifest_text);
  // A manifest without a file list gives an empty map.
  for (const auto& f : release->manifest.files.value_or(std::vector<models::FileInfo>{})) {
    release->blob_by_path[f.path] = {f.checksum, blobPath(f.checksum).string()};
  }
  log::debug("Release loaded").str("release", name)
      .num("files", static_cast<std::int64_t>(release->blob_by_path.size()));
  return std::shared_ptr<const Release>(std::move(release));
}

// Answers in three steps of rising cost: from memory while the last check is fresh, after one stat
// if the stamp is unchanged, and otherwise by loading the release again.
Result<std::shared_ptr<const Release>> FolderReleaseStore::latest(const std::string& target) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(m_mutex);
    // "latest" is only ever replaced by a rename: one stat, once a millisecond at most, tells
    // whether the release is still the one kept.
    if (auto it = m_latest.find(target); it != m_latest.end()) {
      Latest& kept = it->second;
      if (now - kept.checked < kRecheck) return kept.release;
      if (fileStamp(kept.file.c_str()) == kept.stamp) {
        kept.checked = now;
        return kept.release;
      }
    }
  }
  // The name is checked only after the cache misses, since entries are added only for names that
  // passed this check.
  if (!isSafeName(target)) return fail("unknown target: " + target, ErrorKind::NotFound);
  const fs::path latest_file = targetDir(target) / "latest";
  // Taken before the file is read. If it is replaced in between, the older stamp is kept with the
  // newer release and the next check simply reloads; taken afterwards, an old release could be
  // kept under a new stamp.
  const FileStamp stamp = fileStamp(latest_file);
  if (!stamp.exists) return fail("unknown target: " + target, ErrorKind::NotFound);
  // Loaded without holding the mutex, so that other requests are not kept waiting for the disk.
  auto release = load(target, latest_file);
  if (release) {
    std::lock_guard lock(m_mutex);
    m_latest[target] = {latest_file.string(), stamp, now, *release};
  }
  return release;
}

// Follows the version name stored in `latest_file` to the release itself. Its cache is shared with
// release(), under the same key of target, slash and version.
Result<std::shared_ptr<const Release>> FolderReleaseStore::load(const std::string& target, const fs::path& latest_file) {
  auto name = platform::readFile(latest_file);
  if (!name) return fail("unknown target: " + target, ErrorKind::NotFound);
  const std::string version = *name;
  const std::string key = target + "/" + version;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_cache.find(key); it != m_cache.end()) return it->second;
  }
  auto text = platform::readFile(targetDir(target) / "versions" / version / "manifest.json");
  if (!text) return fail(text.error());
  // A release without a signature file is normal, as commit writes one only when there is a
  // signature; it loads with an empty one.
  auto signature = platform::readFile(targetDir(target) / "versions" / version / "manifest.sig");
  auto release = makeRelease(std::move(*text), signature ? *signature : "", key);
  if (!release) return release;
  // Two threads may have loaded the same release meanwhile; the later one replaces the entry, and
  // holders of the earlier object keep it alive.
  std::lock_guard lock(m_mutex);
  m_cache[key] = *release;
  return release;
}

Result<std::string> FolderReleaseStore::chunkIndex(const std::string& digest) {
  auto text = platform::readFile(chunkIndexPath(digest));
  // Callers tell "has no index" from a failed read by the NotFound kind, and treat the first as a
  // normal case.
  if (!text && is(text.error(), ErrorKind::NotFound)) return fail("no chunk index for " + digest, ErrorKind::NotFound);
  return text;
}

Result<std::vector<std::string>> FolderReleaseStore::targetNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(m_data / "targets", ec)) {
    const std::string name = entry.path().filename().string();
    // The versions folder alone does not make a target: commit creates it before channels.json and
    // latest, so a first publish cut off halfway is not listed.
    if (isSafeName(name) && (fs::exists(entry.path() / "latest", ec) || fs::exists(entry.path() / "channels.json", ec))) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified; sorting gives callers a stable one.
  std::sort(names.begin(), names.end());
  return names;
}

// Lists versions by the time their manifest was written, oldest first, with the name deciding
// between equal times. collectGarbage counts the releases to keep from the end of this order.
Result<std::vector<std::pair<std::string, std::string>>> FolderReleaseStore::publishedVersions(
    const std::string& target) {
  if (!isSafeName(target)) return fail("unknown target: " + target, ErrorKind::NotFound);
  std::vector<std::tuple<fs::file_time_type, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(targetDir(target) / "versions", ec)) {
    const std::string name = entry.path().filename().string();
    // Has its own error code, so that one folder without a manifest is skipped and not taken for a
    // failure to list the versions, which `ec` reports below.
    std::error_code time_ec;
    const auto written = fs::last_write_time(entry.path() / "manifest.json", time_ec);
    // Folders that commit is still filling, or that removeRelease has renamed for deletion, carry
    // the temporary suffix and are not releases.
    if (!isSafeName(name) || name.find(".tmp-") != std::string::npos || time_ec) continue;
    found.emplace_back(written, name);
  }
  if (ec) return fail("unknown target: " + target, ErrorKind::NotFound);
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [written, name] : found) {
    // The file clock may have another epoch and a finer resolution than the system clock, so the
    // time is converted and then cut to what to_time_t accepts.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    out.emplace_back(name, text);
  }
  return out;
}

// Finds one version by name. Names that fail the check are answered as NotFound, just like
// versions that do not exist, and never reach the file system.
Result<std::shared_ptr<const Release>> FolderReleaseStore::release(const std::string& target,
                                                                   const std::string& version) {
  if (!isSafeName(target) || !isSafeName(version)) return fail("no version " + version + " of " + target, ErrorKind::NotFound);
  const std::string key = target + "/" + version;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_cache.find(key); it != m_cache.end()) return it->second;
  }
  auto text = platform::readFile(targetDir(target) / "versions" / version / "manifest.json");
  if (!text && is(text.error(), ErrorKind::NotFound)) return fail("no version " + version + " of " + target, ErrorKind::NotFound);
  // Other read errors keep their own kind, so a disk fault is not reported as a missing version.
  if (!text) return fail(text.error());
  auto signature = platform::readFile(targetDir(target) / "versions" / version / "manifest.sig");
  auto made = makeRelease(std::move(*text), signature ? *signature : "", key);
  if (!made) return made;
  // A published release never changes: kept for the requests that name it.
  std::lock_guard lock(m_mutex);
  m_cache[key] = *made;
  return made;
}

Result<void> FolderReleaseStore::removeRelease(const std::string& target, const std::string& version) {
  const fs::path dir = targetDir(target) / "versions" / version;
  const fs::path going = targetDir(target) / "versions" / (version + tempSuffix());
  std::error_code ec;
  // Out of sight in one step, then removed.
  fs::rename(dir, going, ec);
  if (ec) return fail("remove " + dir.string() + ": " + ec.message(), ErrorKind::Io);
  // The result is not checked: whatever stays behind carries the temporary suffix, which
  // publishedVersions skips.
  fs::remove_all(going, ec);
  std::lock_guard lock(m_mutex);
  // Without this the removed release would still be answered from memory. Requests already holding
  // it keep their copy.
  m_cache.erase(target + "/" + version);
  return {};
}

// The folder's presence is enough, because commit moves it into place complete with a single
// rename.
Result<bool> FolderReleaseStore::published(const std::string& target, const std::string& version) {
  std::error_code ec;
  return fs::exists(targetDir(target) / "versions" / version, ec);
}

// Puts a release in place in an order where nothing is named before it exists: chunk indexes, then
// the version folder, then the channels and latest that offer it.
Result<void> FolderReleaseStore::commit(const NewRelease& r) {
  std::error_code ec;
  for (const auto& [digest, index] : r.chunk_indexes) {
    const fs::path path = chunkIndexPath(digest);
    // The index belongs to the content that the digest names, so one already stored needs no
    // rewriting.
    if (fs::exists(path, ec)) continue;
    if (auto w = platform::writeFileAtomic(path, index, 0644); !w) return w;
  }
  const fs::path versions = targetDir(r.target) / "versions";
  const fs::path version_dir = versions / r.version;
  fs::create_directories(versions, ec);
  // Staged inside the versions folder, so that the rename stays on one file system and readers see
  // either no version or a complete one.
  const fs::path staging = versions / (r.version + tempSuffix());
  fs::create_directory(staging, ec);
  if (ec) return fail("create " + staging.string() + ": " + ec.message(), ErrorKind::Io);
  auto written = platform::writeFileAtomic(staging / "manifest.json", r.manifest_text, 0644);
  if (written && !r.signature.empty()) {
    written = platform::writeFileAtomic(staging / "manifest.sig", r.signature, 0644);
  }
  if (!written) {
    fs::remove_all(staging, ec);
    return written;
  }
  // A directory can be renamed onto another only if that one is empty. A published version holds
  // at least its manifest, so the second of two publishers of one version ends here with EEXIST or
  // ENOTEMPTY.
  if (::rename(staging.c_str(), version_dir.c_str()) != 0) {
    // Kept before remove_all, which may change errno.
    int err = errno;
    fs::remove_all(staging, ec);
    if (err == EEXIST || err == ENOTEMPTY) {
      return fail(alreadyPublished(r.target, r.version));
    }
    return fail("publish " + version_dir.string() + ": " + std::strerror(err), ErrorKind::Io);
  }
  return storeChannels(r.target, r.channels_text, r.latest);
}

// Works as latest() does, with a time limit and then a stamp. A missing channels file is
// remembered too: the empty optional tells channels() to fall back to the latest release.
Result<std::optional<std::string>> FolderReleaseStore::storedChannels(const std::string& target) {
  // Counts as a target without channels; channels() then asks latest(), which answers NotFound for
  // such a name.
  if (!isSafeName(target)) return std::optional<std::string>();
  const auto now = std::chrono::steady_clock::now();
  const fs::path file = targetDir(target) / "channels.json";
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_stored_channels.find(target); it != m_stored_channels.end()) {
      StoredChannels& kept = it->second;
      if (now - kept.checked < kRecheck) return kept.text;
      if (fileStamp(file) == kept.stamp) {
        kept.checked = now;
        return kept.text;
      }
    }
  }
  // Read before the content for the same reason as in latest(): a change in between must show up
  // at the next check.
  const FileStamp stamp = fileStamp(file);
  std::optional<std::string> text;
  if (stamp.exists) {
    auto read = platform::readFile(file);
    // The file may vanish between the stamp and the read; that counts as no channels, while other
    // errors are reported and not cached.
    if (!read && !is(read.error(), ErrorKind::NotFound)) return fail(read.error());
    if (read) text = std::move(*read);
  }
  std::lock_guard lock(m_mutex);
  m_stored_channels[target] = {stamp, now, text};
  return text;
}

Result<void> FolderReleaseStore::storeChannels(const std::string& target, const std::string& text,
                                               const std::string& latest) {
  auto written = platform::writeFileAtomic(targetDir(target) / "channels.json", text, 0644);
  {
    // What this process wrote is read back at once, not once the next check of the file is due.
    std::lock_guard lock(m_mutex);
    // Dropped even when the write failed, so the next reader looks at the file again.
    m_stored_channels.erase(target);
  }
  if (!written) return written;
  // An empty name leaves the existing latest file untouched.
  if (latest.empty()) return {};
  // Written atomically because latest() relies on the file being replaced as a whole, and after
  // the channels that this name was worked out from.
  return platform::writeFileAtomic(targetDir(target) / "latest", latest, 0644);
}

// Checks the request, stores the files as blobs, builds and signs the manifest, and commits last.
// A failure before the commit leaves only blobs that no release names, which collectGarbage
// removes once their grace has passed.
Result<models::VersionInfo> ReleaseStore::publish(const PublishOptions& options) {
  if (!isSafeName(options.target)) return fail("invalid target name: " + options.target, ErrorKind::Invalid);
  if (!isSafeName(options.version)) return fail("invalid version name: " + options.version, ErrorKind::Invalid);
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) {
    return fail("not a folder: " + options.folder.string(), ErrorKind::NotFound);
  }
  // Saves hashing a whole folder for nothing. Two publishers can both pass here, and the rename in
  // commit then decides between them.
  auto exists = published(options.target, options.version);
  if (!exists) return fail(exists.error());
  if (*exists) {
    return fail(alreadyPublished(options.target, options.version));
  }
  if (auto launcher = checkLauncherRelease(options.folder, options.target, options.version);
      !launcher) {
    return fail(launcher.error());
  }

  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(options.folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Asked before is_regular_file, which follows links and would take a link to a file for the
    // file itself.
    if (it->is_symlink()) {
      return fail("refusing to publish a symbolic link: " + it->path().string(), ErrorKind::Invalid);
    }
    if (!it->is_regular_file()) continue;
    std::string rel = it->path().lexically_relative(options.folder).generic_string();
    // The manifest itself is served as version.json; a file of that name would shadow it.
    if (rel == "version.json") continue;
    paths.push_back(rel);
  }
  // An error also ends the loop above, so without this check a walk cut short would publish only
  // part of the folder.
  if (ec) return fail("walk " + options.folder.string() + ": " + ec.message(), ErrorKind::Io);
  // The walk's order is unspecified; sorting makes the manifest list the same folder in the same
  // order each time.
  std::sort(paths.begin(), paths.end());
  // A release that no launcher can install never goes out: its names pass the launcher's own check.
  if (auto names = checkPublishable(paths); !names) return fail(names.error());

  const fs::path blobs = m_data / "blobs";
  fs::create_directories(blobs, ec);
  if (ec) return fail("create " + blobs.string() + ": " + ec.message(), ErrorKind::Io);
  // The clean-up removes no blob while a publish runs here.
  auto in_use = lockAgainstCleanUp(Holding::Shared);
  if (!in_use) return fail(in_use.error());

  // Sized beforehand, so that each worker writes only to its own slots and the vector never moves
  // while they run.
  std::vector<Result<Hashed>> results(paths.size(), fail("not hashed"));
  std::atomic<std::size_t> next{0};
  unsigned threads = options.threads ? options.threads : platform::usableCores();
  std::vector<std::thread> workers;
  // No more workers than files: 8 threads for 3 files start 3, and an empty folder starts none.
  for (unsigned t = 0; t < std::min<std::size_t>(threads, paths.size()); ++t) {
    workers.emplace_back([&] {
      // The atomic counter hands each index to exactly one worker, so a large file holds up only
      // the thread that copies it.
      for (std::size_t i = next++; i < paths.size(); i = next++) {
        results[i] = storeBlob(options.folder, paths[i], blobs, options.packing_level);
      }
    });
  }
  for (auto& w : workers) w.join();

  if (!isChannelName(options.channel)) return fail("invalid channel name: " + options.channel, ErrorKind::Invalid);
  if (options.percent < 0 || options.percent > 100) return fail("the percentage must be 0 to 100", ErrorKind::Invalid);
  std::vector<ChannelState> channel_list;
  // NotFound means this is the first release of the target, which starts from an empty channel
  // list. Any other error stops here, since going on would overwrite channels that could not be
  // read.
  if (auto known = channels(options.target)) {
    channel_list = **known;
  } else if (!is(known.error(), ErrorKind::NotFound)) {
    return fail(known.error());
  }
  channel_list = withRelease(std::move(channel_list), options.channel, options.version, options.percent,
                             options.is_private);
  // The channel text and the latest name are both worked out from the changed list, so commit
  // stores two views of one state.
  NewRelease release{options.target, options.version, {}, {}, {}, channelsText(channel_list),
                     latestOffered(options.target, channel_list)};
  SignedRelease signed_release{options.target, options.version, {}, {}};
  models::VersionInfo manifest{options.version, std::vector<models::FileInfo>{}};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Workers do not stop each other, so several files may have failed; the first in path order is
    // reported.
    if (!results[i]) return fail(results[i].error());
    // A mode given in the options overrides the one found on disk.
    auto mode = options.modes.find(paths[i]);
    manifest.files->push_back(
        {paths[i], results[i]->size, results[i]->digest, mode == options.modes.end() ? results[i]->mode : mode->second});
    if (results[i]->size >= kSignedIndexMinimum) {
      // Copied here, and so before the move into `release` just below, which empties the source.
      signed_release.chunk_indexes.emplace_back(results[i]->digest, results[i]->chunk_index);
    }
    release.chunk_indexes.emplace_back(results[i]->digest, std::move(results[i]->chunk_index));
  }
  // Encoded once: the signature, the stored manifest and the signed metadata all have to refer to
  // these same bytes.
  release.manifest_text = models::toJsonText(manifest);
  // Launchers built before signed metadata check this signature of the manifest. Its key belongs
  // with the publisher (`signing_key`); one left in the data folder is still used.
  const fs::path signing_file = options.signing_key ? *options.signing_key : signingKeyFile();
  auto secret = platform::readFile(signing_file);
  // A key named in the options must be readable. Without one named, a missing default key only
  // means that this signature is left out.
  if (!secret && options.signing_key) return fail(wrap("cannot read the signing key: ", secret.error()));
  if (secret) {
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char sig[crypto_sign_BYTES];
    if (auto r = parseSigningKey(*secret, signing_file, sk); !r) return fail(r.error());
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(release.manifest_text.data()),
                         release.manifest_text.size(), sk);
    // Wiped as soon as the signature is made, so the key does not linger on the stack.
    sodium_memzero(sk, sizeof sk);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    release.signature = std::string(hex) + "\n";
  }
  TufRepository signed_metadata(m_data);
  // Without signed metadata, options that have a meaning only there are refused and not silently
  // ignored, and the release is committed directly.
  if (!signed_metadata.initialised()) {
    if (options.targets_key) {
      return fail("--targets-key is for a service with signed metadata; run \"tuf init\" first", ErrorKind::Invalid);
    }
    if (!options.content_hosts.empty()) {
      return fail("content hosts are signed into releases only with signed metadata (\"tuf init\"); without it, "
                  "name them to serve with --content-host",
                  ErrorKind::Invalid);
    }
    if (auto r = commit(release); !r) return fail(r.error());
    return manifest;
  }
  if (!options.targets_key && !options.signed_targets) {
    return fail("this service's releases are signed: publish needs --targets-key FILE, the publisher's key",
                ErrorKind::Invalid);
  }
  signed_release.manifest_text = release.manifest_text;
  signed_release.channels = offersByVersion(channel_list);
  signed_release.shares = sharesByVersion(channel_list);
  signed_release.latest = release.latest;
  signed_release.content_hosts = options.content_hosts;
  signed_release.still_published = [&](const std::string& target, const std::string& version) {
    // The release being published is not in the store until commit runs, so published() would
    // still deny it.
    if (target == options.target && version == options.version) return true;
    auto known = published(target, version);
    return !known || *known;  // in doubt, kept
  };
  signed_release.still_stored = [&](const std::string& blob) {
    std::error_code exists_ec;
    // An error while looking counts as stored, so that a blob is not given up because of a failed
    // check.
    return fs::exists(blobPath(blob), exists_ec) || exists_ec;
  };
  const auto now = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now());
  // With targets signed beforehand no private key is loaded here. In both branches the commit
  // travels as a callback, so the signed metadata decides when the release becomes visible.
  if (options.signed_targets) {
    if (auto r = signed_metadata.publishSigned(*options.signed_targets, signed_release, [&] { return commit(release); }, now);
        !r) {
      return fail(r.error());
    }
    return manifest;
  }
  auto key = tuf::SigningKey::load(*options.targets_key);
  if (!key) return fail(key.error());
  if (auto r = signed_metadata.publishRelease(*key, signed_release, [&] { return commit(release); }, now); !r) {
    return fail(r.error());
  }
  return manifest;
}

// Marks, then sweeps: it drops old releases, gathers the digests that the remaining ones name, and
// deletes blobs outside that set. A dry run takes the same decisions and counts them, but removes
// nothing.
Result<ReleaseStore::GcReport> ReleaseStore::collectGarbage(const GcOptions& options) {
  const fs::path blobs = m_data / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  // Excludes publishes, whose fresh blobs no release names yet and which would look unused here.
  auto alone = lockAgainstCleanUp(Holding::Exclusive);
  if (!alone) return fail(alone.error());
  GcReport report;
  std::set<std::string> named;
  auto targets = targetNames();
  if (!targets) return fail(targets.error());
  for (const auto& target : *targets) {
    auto versions = publishedVersions(target);
    auto channel_list = channels(target);
    // Ends the run, because the blobs of a target that cannot be read would otherwise be missing
    // from `named` and be deleted.
    if (!versions || !channel_list) return fail(!versions ? versions.error() : channel_list.error());
    std::set<std::string> on_channels;
    for (const auto& c : **channel_list) {
      // A release that a channel still offers stays however old it is.
      for (const auto& v : c.offered()) on_channels.insert(v);
    }
    // A negative count is taken as zero before the cast, which would otherwise turn it into a huge
    // number.
    const std::size_t keep = static_cast<std::size_t>(std::max(0, options.keep));
    for (std::size_t i = 0; i < versions->size(); ++i) {
      const std::string& version = (*versions)[i].first;
      // Versions come oldest first, so with 5 of them and keep = 2 the indexes 3 and 4 stay, since
      // 3 + 2 >= 5; indexes 0 to 2 stay only when on a channel.
      const bool kept = i + keep >= versions->size() || on_channels.contains(version);
      if (!kept) {
        if (!options.dry_run) {
          if (auto r = removeRelease(target, version); !r) return fail(r.error());
        }
        ++report.releases;
        report.removed.emplace_back(target, version);
        continue;
      }
      auto release = this->release(target, version);
      if (!release) return fail(release.error());
      for (const auto& [path, blob] : (*release)->blob_by_path) named.insert(blob.digest);
    }
  }
  // What pushes under way rely on stays too.
  for (const auto& b : pinnedBlobs(m_data)) named.insert(b);
  // So does the compressed form of every blob that stays.
  std::set<std::string> packed;
  for (const auto& b : named) {
    // The compressed form is itself stored under its own digest, so it has to be named too or the
    // sweep would take it. The names are gathered apart, so that the loop does not run over its
    // own additions.
    if (auto form = readPackedForm(blobs, b); form && *form) packed.insert((*form)->object);
  }
  named.merge(packed);
  // Changes what is stored, so a dry run leaves it out.
  if (!options.dry_run) {
    if (auto r = keepChunkIndexes(named); !r) return fail(r.error());
  }
  // With a grace of one hour, a run at 12:00 leaves a file written at 11:30 alone even if nothing
  // names it. storeBlob renews the time of a blob it reuses for this reason.
  const auto cutoff = fs::file_time_type::clock::now() - options.grace;
  for (auto it = fs::recursive_directory_iterator(blobs, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const bool blob = isSha256Hex(name);
    // An upload cut off (a killed publish) leaves its temporary file.
    const bool stray = name.starts_with("incoming.tmp-");
    // Files ending in .chunks or .packed are neither blob nor stray, so they are passed over here
    // and go together with their blob below.
    if ((!blob || named.contains(name)) && !stray) continue;
    std::error_code file_ec;
    // A file whose time cannot be read is kept.
    if (fs::last_write_time(it->path(), file_ec) > cutoff || file_ec) continue;
    // Measured before the removal, as there is nothing left to measure afterwards.
    const auto size = static_cast<std::int64_t>(fs::file_size(it->path(), file_ec));
    if (options.dry_run) {
      report.bytes += size;
      if (blob) ++report.blobs;
      continue;
    }
    // Counted only when the file is really gone; cut-off uploads add to the bytes but not to the
    // number of blobs.
    if (fs::remove(it->path(), file_ec)) {
      report.bytes += size;
      if (blob) ++report.blobs;
    }
    if (blob) fs::remove(fs::path(it->path()).concat(".chunks"), file_ec);
    if (blob) fs::remove(fs::path(it->path()).concat(".packed"), file_ec);
  }
  if (ec) return fail("walk " + blobs.string() + ": " + ec.message(), ErrorKind::Io);
  return report;
}

// Wraps the file lock in the type callers know, so they need not deal with FolderLock. The caller
// keeps the returned object for as long as the lock has to last.
Result<std::unique_ptr<ReleaseStore::CleanUpLock>> ReleaseStore::lockAgainstCleanUp(Holding holding) {
  struct Held : CleanUpLock {
    explicit Held(FolderLock l) : lock(std::move(l)) {}
    FolderLock lock;
  };
  auto lock = FolderLock::take(m_data / "gc.lock",
                               holding == Holding::Shared ? FolderLock::Mode::Shared : FolderLock::Mode::Exclusive);
  if (!lock) return fail(lock.error());
  return std::unique_ptr<CleanUpLock>(std::make_unique<Held>(std::move(*lock)));
}

// Builds what signing needs for each version that the given channels offer. Every entry carries
// the full offers and shares of the target, not only those of its own version.
Result<std::vector<SignedRelease>> ReleaseStore::offeredReleases(const std::string& target,
                                                                 const std::vector<ChannelState>& channels) {
  const auto offers = offersByVersion(channels);
  const std::string latest_version = latestOffered(target, channels);
  std::vector<SignedRelease> out;
  for (const auto& [version, offering] : offers) {
    auto release = this->release(target, version);
    if (!release) return fail(release.error());
    SignedRelease s{target, version, (*release)->manifest_text, {}};
    for (const auto& f : (*release)->manifest.files.value_or(std::vector<models::FileInfo>{})) {
      if (f.size < kSignedIndexMinimum) continue;
      auto index = chunkIndex(f.checksum);
      if (index) s.chunk_indexes.emplace_back(f.checksum, std::move(*index));
      else if (!is(index.error(), ErrorKind::NotFound)) return fail(index.error());
    }
    s.channels = offers;
    s.shares = sharesByVersion(channels);
    s.latest = latest_version;
    out.push_back(std::move(s));
  }
  return out;
}

// Collects the offered releases of all targets. One target that fails makes the whole call fail,
// so the caller never gets a partial list.
Result<std::vector<SignedRelease>> ReleaseStore::offeredForSigning() {
  auto names = targetNames();
  if (!names) return fail(names.error());
  std::vector<SignedRelease> out;
  for (const auto& target : *names) {
    auto known = channels(target);
    if (!known) return fail(known.error());
    auto offered = offeredReleases(target, **known);
    if (!offered) return fail(offered.error());
    for (auto& s : *offered) out.push_back(std::move(s));
  }
  return out;
}

// Returns the parsed channel list, shared and const. storedChannels decides how fresh the text is;
// this level only avoids parsing the same text again.
Result<std::shared_ptr<const std::vector<ChannelState>>> ReleaseStore::channels(const std::string& target) {
  auto text = storedChannels(target);
  if (!text) return fail(text.error());
  if (!*text) {
    // Published before channels: live offers the latest release to everyone.
    auto release = latest(target);
    if (!release) return fail(release.error());
    return std::make_shared<const std::vector<ChannelState>>(
        std::vector<ChannelState>{{.name = std::string(kLiveChannel), .current = (*release)->manifest.version}});
  }
  {
    std::lock_guard lock(m_channels_mutex);
    // Compared by the text itself, so a change is noticed without a stamp or version number.
    if (auto it = m_channels.find(target); it != m_channels.end() && it->second.text == **text) return it->second.channels;
  }
  auto parsed = parseChannels(**text);
  if (!parsed) return fail(wrap("the channels of " + target + ": ", parsed.error()));
  auto shared = std::make_shared<const std::vector<ChannelState>>(std::move(*parsed));
  std::lock_guard lock(m_channels_mutex);
  // Bounds the memory by dropping everything at once. Lists already handed out live on through
  // their shared pointers, and the others are parsed again when asked for.
  if (m_channels.size() > 10'000) m_channels.clear();
  m_channels[target] = {std::move(**text), shared};
  return shared;
}

// Works out the channel list before and after the change, and from the difference decides which
// keys are needed: none without signed metadata, the online ones for changes within the signed
// share, the publisher's for anything that alters the offer.
Result<void> ReleaseStore::setChannel(const std::string& target, const ChannelState& state,
                                      const std::optional<fs::path>& targets_key) {
  if (!isChannelName(state.name)) return fail("invalid channel name: " + state.name, ErrorKind::Invalid);
  if (state.percent < 0 || state.percent > 100) return fail("the percentage must be 0 to 100", ErrorKind::Invalid);
  for (const std::string* v : {&state.current, &state.previous}) {
    // An empty name means that the channel has no such version, which is allowed.
    if (v->empty()) continue;
    auto known = published(target, *v);
    if (!known) return fail(known.error());
    if (!*known) return fail("no version " + *v + " of " + target + " is published", ErrorKind::NotFound);
  }
  auto known = channels(target);
  if (!known) return fail(known.error());
  // Copied because the cached list is shared with other readers and must not change under them.
  std::vector<ChannelState> before = **known;
  std::vector<ChannelState> after = before;
  bool found = false;
  for (auto& c : after) {
    if (c.name == state.name) {
      c = state;
      found = true;
    }
  }
  // A name not in the list yet creates the channel.
  if (!found) after.push_back(state);
  const std::string latest_version = latestOffered(target, after);
  const std::string text = channelsText(after);
  // Passed on as a callback below, so the new channels are stored as part of publishing the
  // metadata.
  const auto store = [&] { return storeChannels(target, text, latest_version); };

  TufRepository signed_metadata(m_data);
  if (!signed_metadata.initialised()) {
    if (targets_key) {
      return fail("--targets-key is for a service with signed metadata; run \"tuf init\" first", ErrorKind::Invalid);
    }
    return store();
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now());
  const nlohmann::json rollouts = rolloutStates(target, after);
  if (offersByVersion(before) == offersByVersion(after) && latestOffered(target, before) == latest_version) {
    // A share the publisher's targets allow (the one they sign, or for releases signed before
    // shares were, the one the channel had) may change with the online keys alone: a pause, a
    // resume, a narrower share. Anything wider needs the publisher's key.
    auto signed_shares = signed_metadata.signedShares(target);
    if (!signed_shares) return fail(signed_shares.error());
    const bool widens = widensShares(*signed_shares, before, after);
    if (!widens) {
      // If the signed rollout states come out equal, only the stored text differs and nothing has
      // to be signed again.
      if (rolloutStates(target, before) == rollouts) return store();
      return signed_metadata.publishRollouts(target, rollouts, store, now);
    }
  }
  if (!targets_key) {
    return fail(
        "this changes what the signed release information offers, or widens a rollout past the "
        "share it "
        "signs: it needs --targets-key FILE, the publisher's key",
        ErrorKind::Invalid);
  }
  auto key = tuf::SigningKey::load(*targets_key);
  if (!key) return fail(key.error());
  auto offered = offeredReleases(target, after);
  if (!offered) return fail(offered.error());
  // A version whose state cannot be read counts as published, so a failed lookup does not drop it.
  for (auto& s : *offered) {
    s.still_published = [this](const std::string& t, const std::string& v) {
      auto published_now = published(t, v);
      return !published_now || *published_now;
    };
  }
  return signed_metadata.publishOffers(*key, *offered, store, now, rollouts);
}

// Can be repeated: if the file already holds a valid key, its public half is returned and nothing
// is written.
Result<std::string> ReleaseStore::initSigningKey(const std::optional<fs::path>& file) {
  const fs::path where = file ? *file : signingKeyFile();
  if (auto existing = signingPublicKey(where)) return existing;
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char hex[crypto_sign_SECRETKEYBYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sk, sizeof sk);
  sodium_memzero(sk, sizeof sk);
  std::error_code ec;
  // A bare file name has an empty parent path, for which the current folder stands in.
  fs::create_directories(where.parent_path().empty() ? fs::path(".") : where.parent_path(), ec);
  // Created with access for the owner alone from the start, and never over an existing file, so
  // that a key already in use is not replaced.
  auto written = platform::createFileExclusive(where, std::string(hex) + "\n", 0600);
  sodium_memzero(hex, sizeof hex);
  if (!written) return fail(written.error());
  // Read back from the file, so the public key returned is the one later signatures will match.
  return signingPublicKey(where);
}

fs::path ReleaseStore::signingKeyFile() const { return m_data / "signing.key"; }

// Decodes the key file into the caller's buffer, which the caller wipes after use. Newlines are
// ignored, as initSigningKey ends the file with one; any other stray character, or a key that is
// too short or too long, is reported as damage.
Result<void> ReleaseStore::parseSigningKey(std::string_view hex, const fs::path& file,
                                           unsigned char (&secret_key)[crypto_sign_SECRETKEYBYTES]) const {
  std::size_t len = 0;
  if (sodium_init() < 0 ||
      sodium_hex2bin(secret_key, sizeof secret_key, hex.data(), hex.size(), "\n", &len, nullptr) != 0 ||
      len != sizeof secret_key) {
    return fail("the signing key in " + file.string() + " is damaged", ErrorKind::Invalid);
  }
  return {};
}

// Derives the public key from the secret one, so no second file has to be kept in step with it.
Result<std::string> ReleaseStore::signingPublicKey(const std::optional<fs::path>& file) {
  const fs::path where = file ? *file : signingKeyFile();
  auto secret = platform::readFile(where);
  if (!secret) return fail(secret.error());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (auto r = parseSigningKey(*secret, where, sk); !r) return fail(r.error());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, sk);
  // The secret half is no longer needed once the public key has been taken from it.
  sodium_memzero(sk, sizeof sk);
  char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  return std::string(hex);
}

}  // namespace orvo::service
