/*
 * Receives a pushed release in pieces and turns them into a published one. A push first asks which
 * blobs and then which chunks the service lacks, hands in those chunks through keep, and finally
 * calls publish, which rebuilds the files in a staging folder and passes that folder to the
 * release store. Chunks, pins and staging folders share one uploads folder, where modification
 * times serve as the clock: asking for something again renews it, and expire removes what has gone
 * unrenewed too long. Pins list stored blobs that a push in progress relies on, so their chunks
 * can still be looked up by later calls.
 */
#include "service/release_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>

#include "base/content_chunks.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/sha256.h"
#include "models/manifest_paths.h"
#include "service/folder_lock.h"

namespace orvo::service {
namespace fs = std::filesystem;
namespace {


// Renews a file's age for clean-ups that go by modification time. A failure is ignored: the file
// then merely keeps its older time.
void touch(const fs::path& file) {
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

std::string randomName(std::string_view prefix) {
  std::random_device r;
  return std::string(prefix) + std::to_string(r()) + std::to_string(r());
}

// Reads `length` bytes at `offset` of an open file.
Result<void> readAt(int fd, std::uint64_t offset, std::uint32_t length, std::string& out, const fs::path& name) {
  // The buffer takes exactly `length` bytes. pread may return fewer than asked, so the loop
  // continues from `done`, and 0 before the end means the blob is shorter than its chunk index
  // says.
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read " + name.string() + ": " + (n == 0 ? "file ends early" : std::strerror(errno)), ErrorKind::Io);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Collects the digests from all pin files, one per line as pin writes them. Without an uploads
// folder the iterator reports an error and the set stays empty; unreadable pins and lines that are
// not a SHA-256 are passed over.
std::set<std::string> pinnedBlobs(const fs::path& data) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "uploads", ec)) {
    if (!entry.path().filename().string().starts_with("pin-")) continue;
    auto text = platform::readFile(entry.path());
    if (!text) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      // find gives npos when the last line has no newline; min turns that into the text's end, so
      // the line is still read and the loop then stops.
      const auto end = std::min(text->find('\n', start), text->size());
      const std::string line = text->substr(start, end - start);
      if (isSha256Hex(line)) out.insert(line);
      start = end + 1;
    }
  }
  return out;
}

// The set is sorted, so equal sets give equal text and hence the same file name, whatever order
// the push asked in. Pinning is best effort: a failed write is not reported to the caller.
void ReleaseUploads::pin(const std::set<std::string>& blobs) {
  if (blobs.empty()) return;
  std::string text;
  for (const auto& b : blobs) text += b + "\n";
  // Named by what it pins: a push asked again pins the same file afresh.
  if (platform::makeDirectories(m_dir, 0755)) {
    (void)platform::writeFileAtomic(m_dir / ("pin-" + sha256Hex(text)), text, 0644);
  }
}

Result<std::vector<std::string>> ReleaseUploads::missingBlobs(const std::vector<std::string>& blobs) {
  std::vector<std::string> missing;
  std::set<std::string> present;
  for (const auto& b : blobs) {
    if (!isSha256Hex(b)) return fail("not a SHA-256: " + b.substr(0, 80), ErrorKind::Invalid);
    const fs::path file = m_store.blobPath(b);
    std::error_code ec;
    if (fs::exists(file, ec)) {
      // A blob reused now counts as recent, which keeps it within the clean-up's grace period
      // until the release naming it is out.
      touch(file);
      present.insert(b);
    } else {
      missing.push_back(b);
    }
  }
  pin(present);
  return missing;
}

// Maps each known chunk digest to a place in a stored blob where its bytes lie. The candidates are
// the blobs of the target's published releases plus the pinned ones. A target without releases
// gives an empty map, not an error, so its first push uploads its chunks.
Result<std::map<std::string, ReleaseUploads::Source>> ReleaseUploads::storedChunks(const std::string& target) {
  std::map<std::string, Source> out;
  auto versions = m_store.publishedVersions(target);
  if (!versions) {
    if (is(versions.error(), ErrorKind::NotFound)) return out;
    return fail(versions.error());
  }
  std::map<std::string, std::int64_t> blobs;  // digest, size
  for (const auto& [version, when] : *versions) {
    auto release = m_store.release(target, version);
    if (!release) continue;  // removed meanwhile
    for (const auto& f : (*release)->manifest.files.value_or(std::vector<models::FileInfo>{})) {
      blobs.emplace(f.checksum, f.size);
    }
  }
  for (const auto& b : pinnedBlobs(m_store.data())) {
    std::error_code ec;
    const auto size = fs::file_size(m_store.blobPath(b), ec);
    // emplace leaves a size already taken from a manifest alone; the size on disk serves blobs
    // that none of these releases name.
    if (!ec) blobs.emplace(b, static_cast<std::int64_t>(size));
  }
  for (const auto& [digest, size] : blobs) {
    auto index = m_store.chunkIndex(digest);
    if (!index) continue;  // published before indexes: its chunks are not known
    auto cuts = chunks::decodeIndex(*index, static_cast<std::uint64_t>(size));
    if (!cuts) continue;
    const fs::path file = m_store.blobPath(digest);
    // A chunk found in several blobs keeps its first place, that of the lowest blob digest; any of
    // them holds the same bytes.
    for (const auto& c : *cuts) out.emplace(digestHex(c.digest), Source{file, c.offset, c.length});
  }
  return out;
}

Result<std::vector<std::string>> ReleaseUploads::missingChunks(const std::string& target,
                                                              const std::vector<std::string>& wanted) {
  // A push asks for its files first and for chunks after: the first asks for none, and needs no
  // chunk indexes read.
  if (wanted.empty()) return std::vector<std::string>{};
  auto stored = storedChunks(target);
  if (!stored) return fail(stored.error());
  std::vector<std::string> missing;
  std::set<std::string> holding;
  for (const auto& c : wanted) {
    if (!isSha256Hex(c)) return fail("not a SHA-256: " + c.substr(0, 80), ErrorKind::Invalid);
    if (auto it = stored->find(c); it != stored->end()) {
      // A blob's file name is its digest, which is the form pin expects.
      holding.insert(it->second.file.filename().string());
      continue;
    }
    const fs::path upload = m_dir / c;
    std::error_code ec;
    if (fs::exists(upload, ec)) {
      // The upload's expiry starts over, so a push that resumes does not lose chunks it was just
      // told it need not send.
      touch(upload);
      continue;
    }
    missing.push_back(c);
  }
  pin(holding);
  return missing;
}

// The name is checked before it becomes part of a path, and the size before the bytes are hashed.
// Keeping the same chunk twice is harmless, since the name fixes the content.
Result<void> ReleaseUploads::keep(const std::string& sha256, std::string_view bytes) {
  if (!isSha256Hex(sha256)) return fail("an upload is named by the SHA-256 of its bytes", ErrorKind::Invalid);
  if (bytes.size() > chunks::kMaxSize) {
    return fail("an upload is one chunk, at most " + std::to_string(chunks::kMaxSize) + " bytes", ErrorKind::Invalid);
  }
  if (sha256Hex(bytes) != sha256) {
    return fail("the upload's bytes do not have the SHA-256 " + sha256 + " (damaged on the way?)", ErrorKind::Invalid);
  }
  if (auto made = platform::makeDirectories(m_dir, 0755); !made) return made;
  return platform::writeFileAtomic(m_dir / sha256, bytes, 0644);
}

Result<void> ReleaseUploads::assemble(const PushedFile& file, const std::map<std::string, Source>& stored,
                                      const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // O_EXCL refuses an existing file. In the staging folder that could be a hard link to a stored
  // blob, and writing through it would change the blob itself.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail("create " + to.string() + ": " + std::strerror(errno), ErrorKind::Io);
  Sha256 whole;
  std::int64_t size = 0;
  std::string bytes;
  // Errors inside the loop are kept here and break out instead of returning, so the descriptors
  // below are closed on every path.
  Result<void> result;
  // One descriptor per blob, opened at its first chunk and reused, as neighbouring chunks often
  // come from the same blob.
  std::map<fs::path, int> open_blobs;
  for (const auto& c : file.chunks) {
    const fs::path upload = m_dir / c;
    if (auto r = platform::readFile(upload); r) {
      bytes = std::move(*r);
    } else if (auto it = stored.find(c); it != stored.end()) {
      int& fd = open_blobs[it->second.file];
      if (fd <= 0) fd = ::open(it->second.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        result = fail("chunk " + c + " of " + file.path + " is no longer stored; push again", ErrorKind::NotFound);
        break;
      }
      if (auto read = readAt(fd, it->second.offset, it->second.length, bytes, it->second.file); !read) {
        result = read;
        break;
      }
    } else {
      result = fail("chunk " + c + " of " + file.path + " was neither uploaded nor stored; push again",
                    ErrorKind::NotFound);
      break;
    }
    // Checked for both sources, since an upload or a stored blob may have changed on disk since it
    // was written.
    if (sha256Hex(bytes) != c) {
      result = fail("chunk " + c + " of " + file.path + " does not have that SHA-256", ErrorKind::Invalid);
      break;
    }
    whole.update(bytes);
    size += static_cast<std::int64_t>(bytes.size());
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t w = ::write(out, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = fail("write " + to.string() + ": " + std::strerror(errno), ErrorKind::Io);
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    // The break in the write loop leaves just that inner loop; this one ends the file.
    if (!result) break;
  }
  for (auto& [name, fd] : open_blobs) {
    if (fd > 0) ::close(fd);
  }
  ::close(out);
  if (!result) return result;
  // Chunks that are each right can still be listed in the wrong order or be incomplete, which only
  // the whole file's size and hash show. A file without chunks passes only as the empty file: size
  // 0 and the SHA-256 of no bytes.
  if (size != file.size || whole.hexDigest() != file.sha256) {
    return fail(file.path + " put together from its chunks is not the file named (" + std::to_string(size) +
                    " bytes); nothing was published",
                ErrorKind::Invalid);
  }
  return {};
}

// Checks every name first, then stages the files and lets the store publish the folder. Until the
// store's own publish runs, a failure leaves no release behind, and the uploaded chunks stay for
// another try.
Result<models::VersionInfo> ReleaseUploads::publish(const PushedRelease& release) {
  std::vector<std::string> paths;
  for (const auto& f : release.files) {
    if (!isSha256Hex(f.sha256) || f.size < 0) return fail("a file entry is not valid: " + f.path, ErrorKind::Invalid);
    // Chunk names become paths below the uploads folder: only a SHA-256 may, before any is read.
    for (const auto& c : f.chunks) {
      if (!isSha256Hex(c))
        return fail("a chunk of " + f.path + " is not named by a SHA-256", ErrorKind::Invalid);
    }
    paths.push_back(f.path);
  }
  if (auto names = checkPublishable(paths); !names) return fail(names.error());
  if (auto made = platform::makeDirectories(m_dir, 0755); !made) return fail(made.error());
  // No clean-up removes the stored chunks while they are put together here.
  auto in_use = m_store.lockAgainstCleanUp(ReleaseStore::Holding::Shared);
  if (!in_use) return fail(in_use.error());
  // Looked up under the lock, so the blobs these places point into are not cleaned away before
  // assemble reads them.
  auto stored = storedChunks(release.target);
  if (!stored) return fail(stored.error());
  const fs::path staging = m_dir / randomName("release-");
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("create " + staging.string() + ": " + ec.message(), ErrorKind::Io);
  const auto cleanUp = [&] { fs::remove_all(staging, ec); };
  ReleaseStore::PublishOptions options{.target = release.target, .version = release.version, .folder = staging};
  options.channel = release.channel;
  options.percent = release.percent;
  options.is_private = release.is_private;
  if (!release.signed_targets.empty()) options.signed_targets = release.signed_targets;
  for (const auto& f : release.files) {
    auto relative = confinedPath({}, f.path);
    if (!relative) {
      cleanUp();
      return fail(relative.error());
    }
    const fs::path to = staging / *relative;
    fs::create_directories(to.parent_path(), ec);
    const fs::path blob = m_store.blobPath(f.sha256);
    // A blob the service has is linked in, not copied.
    std::error_code link_ec;
    fs::create_hard_link(blob, to, link_ec);
    // The link fails when the blob is not stored, or when the file system refuses it; either way
    // the file is built from its chunks.
    if (link_ec) {
      if (auto r = assemble(f, *stored, to); !r) {
        cleanUp();
        return fail(r.error());
      }
    }
    // Staged files carry the permissions of the blob or of assemble, not the pushed ones, so those
    // are passed separately. The mask keeps the permission bits alone: 04755 becomes 0755.
    options.modes[genericPathText(*relative)] = f.mode & 0777;
  }
  auto published = m_store.publish(options);
  cleanUp();
  if (!published) return published;
  // Removed only after success. Names that came from stored blobs have no upload here, and
  // removing a missing file is no error.
  for (const auto& f : release.files) {
    for (const auto& c : f.chunks) fs::remove(m_dir / c, ec);
  }
  log::info("Pushed release published").str("target", release.target).str("version", release.version)
      .num("files", static_cast<std::int64_t>(release.files.size()));
  return published;
}

// Removes entries last written at or before the cutoff: with an expiry of 3600 seconds, one from
// two hours ago goes and one from ten minutes ago stays. The result counts regular files directly
// in the folder, not the contents of leftover staging folders; a dry run adds up the same way.
std::int64_t ReleaseUploads::expire(std::chrono::seconds expiry, bool dry_run) {
  std::int64_t freed = 0;
  const auto cutoff = fs::file_time_type::clock::now() - expiry;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
    std::error_code time_ec;
    // On an error last_write_time returns the earliest time, which would look expired, so the
    // error is tested as well and an entry that vanished meanwhile is skipped.
    if (fs::last_write_time(entry.path(), time_ec) > cutoff || time_ec) continue;
    if (entry.is_regular_file()) freed += static_cast<std::int64_t>(entry.file_size(time_ec));
    if (!dry_run) fs::remove_all(entry.path(), time_ec);
  }
  return freed;
}

}  // namespace orvo::service
