/*
 * Opens one file below a root folder and serves reads from it by offset. Opening goes from the
 * folder's descriptor to the file's, and the type checks run on the opened descriptor, so they
 * describe the same file that is read later. The object then keeps that descriptor for facts and
 * readAt until the destructor closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path_text.h"
#include "base/platform/detail/beneath_linux.h"
#include "base/platform/detail/file_facts_linux.h"
#include "base/platform/installed_file.h"

namespace orvo::platform {
namespace fs = std::filesystem;

namespace {

// The error number comes in as a value because building the message may change errno. ENOENT and
// ENOTDIR both mean the path leads to nothing, so they become NotFound; EACCES, for instance,
// becomes Io.
Error errnoError(const std::string& what, const fs::path& path, int err) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(err),
               err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io);
}

Error notAFile(const fs::path& path, std::string_view what) {
  return Error("refusing to read " + pathText(path) + ": it is " + std::string(what) +
                   ", not a file of its own",
               ErrorKind::Invalid);
}

// An empty answer only means that nothing listed here matched, so open still tests S_ISREG
// afterwards. A regular file with a link count of 2 is named too, since its content can be reached
// and changed under another name.
std::string_view kindOf(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) return "a file with other names (a hard link)";
  return "";
}

}  // namespace

Result<InstalledFile> InstalledFile::open(const fs::path& root, const fs::path& relative) {
  const fs::path path = root / relative;
  auto folder = detail::openFolder(root, relative, false, "read");
  if (!folder) return fail(folder.error());
  // A negative descriptor without an error stands for a missing folder; ENOENT is supplied by hand
  // so that the caller gets NotFound.
  if (folder->get() < 0) return fail(errnoError("open", path, ENOENT));
  // Not blocking: a FIFO opens at once and is then refused for what it is.
  const int fd = ::openat(folder->get(), pathText(relative.filename()).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, openat fails with ELOOP when the last name is a symbolic link, which makes
    // this Invalid rather than Io.
    if (err == ELOOP) return fail(notAFile(path, "a link"));
    return fail(errnoError("open", path, err));
  }
  // From here the object owns fd, so the early returns below close it through the destructor.
  InstalledFile file(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat", path, errno));
  // A folder in a file's place is a fault to report, not something to replace.
  if (S_ISDIR(st.st_mode))
    return fail("read " + pathText(path) + ": it is a folder", ErrorKind::Io);
  if (const auto kind = kindOf(st); !kind.empty()) return fail(notAFile(path, kind));
  if (!S_ISREG(st.st_mode)) return fail(notAFile(path, "not a regular file"));
  return file;
}

InstalledFile::~InstalledFile() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

Result<FileFacts> InstalledFile::facts() const {
  struct stat st {};
  if (::fstat(static_cast<int>(m_handle), &st) != 0) return fail(errnoError("stat", m_path, errno));
  return detail::factsOf(st);
}

// pread takes its position with each call and leaves the descriptor's own offset alone, so calls
// do not affect one another. Short reads are continued: asking for 100 bytes at offset 40 of a
// 90-byte file gets 50, then 0 at offset 90, and returns 50. A count below size therefore means
// the end of the file, not an error.
Result<std::size_t> InstalledFile::readAt(std::uint64_t offset, char* data,
                                          std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(static_cast<int>(m_handle), data + got, size - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", m_path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace orvo::platform
