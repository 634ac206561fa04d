/*
 * Turns a stored blob into a second object made of its chunks, some compressed and some as they
 * are, and records the outcome in a description file beside the blob. packBlob reads the chunks by
 * offset, writes them one after another to a temporary file and hashes what it writes, so that the
 * file can be renamed to its own digest. The description comes last, because a later packBlob
 * takes its mere existence as proof that the work is done. readPackedForm reads that description
 * back and treats a missing one and an empty one alike: no packed form.
 */
#include "service/content_packing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <zstd.h>

#include "base/platform/files.h"
#include "base/sha256.h"
#include "service/temp_suffix.h"

namespace orvo::service {
namespace fs = std::filesystem;
namespace {

// A quick pass first: a chunk the fastest level cannot shrink at all (most game data is
// compressed already) is not worth the slow level's time.
constexpr int kProbeLevel = 1;
// As a share of the chunk: of 100,000 bytes, a probe result of 97,000 passes and one of 99,000
// does not.
constexpr double kProbeSavingMinimum = 0.02;

// Closes the descriptor on every way out of a function. A negative value is left alone, so the
// result of a failed open can be put in here before it is checked.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than it is given, so the loop moves on by what was taken until
// nothing is left; a signal that interrupts it only causes another try.
Result<void> writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path.string() + ": " + std::strerror(errno), ErrorKind::Io);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Fills the whole of `data` or fails: reaching the end of the file early is an error here, not a
// shorter result. pread leaves the descriptor's own position alone, so the chunks may be read in
// any order.
Result<void> readAt(int fd, char* data, std::size_t size, std::uint64_t offset, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read " + path.string() + ": " + (n < 0 ? std::strerror(errno) : "cut short"), ErrorKind::Io);
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Replaces `path` with `text` in one step, under a temporary name the clean-up knows for one cut
// off (which platform::writeFileAtomic's is not).
Result<void> writeDescription(const fs::path& path, const std::string& text) {
  // Made in the folder of `path` itself, since rename replaces a file in one step only within one
  // file system.
  const fs::path tmp = path.parent_path() / ("incoming" + tempSuffix());
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return fail("create " + tmp.string() + ": " + std::strerror(errno), ErrorKind::Io);
  auto written = writeAll(out.fd, text.data(), text.size(), tmp);
  // Synced before the rename, or a power cut could leave the final name on a file whose contents
  // never reached the disk.
  if (written && ::fsync(out.fd) != 0) written = fail("sync " + tmp.string() + " failed", ErrorKind::Io);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = fail("store " + path.string() + ": " + std::strerror(errno), ErrorKind::Io);
  }
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace

fs::path packedFormPath(const fs::path& blobs, const std::string& digest) {
  return blobs / digest.substr(0, 2) / (digest + ".packed");
}

Result<void> packBlob(const fs::path& blobs, const std::string& digest, const std::vector<chunks::Chunk>& cuts,
                      int level) {
  const fs::path description = packedFormPath(blobs, digest);
  std::error_code ec;
  // Even an empty description counts, so a blob found not worth packing is not tried again, nor is
  // a packed one redone at another `level`.
  if (fs::exists(description, ec)) return {};
  const fs::path source = blobs / digest.substr(0, 2) / digest;
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail("open " + source.string() + ": " + std::strerror(errno), ErrorKind::Io);
  const fs::path tmp = blobs / ("incoming" + tempSuffix());
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return fail("create " + tmp.string() + ": " + std::strerror(errno), ErrorKind::Io);
  // Drops the temporary file on every return below. Once it has been renamed to its final place,
  // the old name is gone and the unlink finds nothing to remove.
  struct Removed {
    const fs::path& p;
    ~Removed() { ::unlink(p.c_str()); }
  } removed{tmp};

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // Both buffers are allocated once for the largest chunk, so no cut may be longer than kMaxSize:
  // readAt fills `plain` up to c.length without looking at its size.
  std::string plain(chunks::kMaxSize, '\0');
  std::string packed(ZSTD_compressBound(chunks::kMaxSize), '\0');
  Sha256 hash;
  models::PackedForm form;
  for (const auto& c : cuts) {
    if (auto r = readAt(in.fd, plain.data(), c.length, c.offset, source); !r) return r;
    const auto smaller_than = [&](std::size_t n, double saving) { return n <= c.length * (1 - saving); };
    std::size_t n = ZSTD_compressCCtx(cctx.get(), packed.data(), packed.size(), plain.data(), c.length, kProbeLevel);
    const bool worth_it = !ZSTD_isError(n) && smaller_than(n, kProbeSavingMinimum);
    // The second pass overwrites the probe's output in `packed` but leaves `plain` untouched, so
    // the chunk can still be stored as it is if this pass fails or saves too little.
    if (worth_it && level != kProbeLevel) {
      n = ZSTD_compressCCtx(cctx.get(), packed.data(), packed.size(), plain.data(), c.length, level);
    }
    const bool compressed = worth_it && !ZSTD_isError(n) && smaller_than(n, models::kPackedSavingMinimum);
    const std::string_view frame = compressed ? std::string_view(packed.data(), n) : std::string_view(plain.data(), c.length);
    // Hashes the bytes as stored, not the blob's own, because the digest becomes the object's
    // name.
    hash.update(frame);
    if (auto r = writeAll(out.fd, frame.data(), frame.size(), tmp); !r) return r;
    // A chunk stored as it is gets its own length in both numbers.
    form.frames.push_back({static_cast<std::uint32_t>(frame.size()), c.length});
  }
  // Not worth a second object: launchers fetch the blob itself.
  const std::uint64_t file_size = form.fileSize();
  // The empty file needs its own test: 0 > 0 is false, so the comparison alone would keep a form
  // without frames.
  if (form.storedSize() > file_size * (1 - models::kPackedSavingMinimum) || file_size == 0) {
    return writeDescription(description, "");
  }
  if (::fsync(out.fd) != 0) return fail("sync " + tmp.string() + " failed", ErrorKind::Io);
  form.object = hash.hexDigest();
  const fs::path dir = blobs / form.object.substr(0, 2);
  fs::create_directories(dir, ec);
  const fs::path final_path = dir / form.object;
  // Equal digests mean equal bytes, so an object already there is kept and only its times are set
  // to now; `removed` then deletes the new copy.
  if (fs::exists(final_path, ec)) {
    ::utimensat(AT_FDCWD, final_path.c_str(), nullptr, 0);
  } else if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return fail("store " + final_path.string() + ": " + std::strerror(errno), ErrorKind::Io);
  }
  // Written after the object is in place, so that a description never names an object that was not
  // stored.
  return writeDescription(description, models::packedFormJson(form));
}

Result<std::optional<models::PackedForm>> readPackedForm(const fs::path& blobs, const std::string& digest) {
  auto text = platform::readFile(packedFormPath(blobs, digest));
  if (!text) {
    if (is(text.error(), ErrorKind::NotFound)) return std::optional<models::PackedForm>();
    return fail(text.error());
  }
  if (text->empty()) return std::optional<models::PackedForm>();
  auto form = models::parsePackedForm(*text);
  if (!form) return fail(form.error());
  return std::optional<models::PackedForm>(std::move(*form));
}

}  // namespace orvo::service
