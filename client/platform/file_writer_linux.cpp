#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/path_text.h"
#include "client/platform/file_writer.h"
#include "client/platform/files.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempMark = ".orvo-partial-";

Error errnoError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(errno), ErrorKind::Io);
}

Error leaves(const fs::path& root, const fs::path& relative) {
  return Error("refusing to write " + genericPathText(relative) + ": a link on its way leads out of " +
                   pathText(root),
               ErrorKind::Invalid);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  [[nodiscard]] int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Opens the folder `sub` below the folder `root_fd`. The kernel resolves it beneath that folder:
// a link is followed only while it stays inside (EXDEV otherwise). Where openat2 is missing (an
// old kernel, a sandbox that filters it), every component is opened without following links at
// all, which refuses links that stay inside too.
int openBeneath(int root_fd, const std::string& sub) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, sub.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (current.get() >= 0 && start <= sub.size()) {
    const std::size_t end = std::min(sub.find('/', start), sub.size());
    const std::string part = sub.substr(start, end - start);
    current = Fd(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0 && errno == ELOOP) errno = EXDEV;
    start = end + 1;
  }
  return current.release();
}

// The folder that holds `relative`, resolved beneath `root`. With `make`, missing folders are
// made; without, a missing one ends the walk with no folder (nothing below it can be a link).
Result<Fd> openFolder(const fs::path& root, const fs::path& relative, bool make) {
  if (make) {
    if (auto made = makeDirectories(root, 0755); !made) return fail(made.error());
  }
  // The root is the user's choice and may be a link; only what lies below it is confined.
  Fd folder(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT && !make) return Fd();
    return fail(errnoError("open", root));
  }
  const Fd root_fd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  std::string sub;
  for (const auto& part : relative.parent_path()) {
    const std::string name = pathText(part);
    sub += (sub.empty() ? "" : "/") + name;
    Fd next(openBeneath(root_fd.get(), sub));
    if (next.get() < 0 && errno == ENOENT) {
      if (!make) return Fd();
      if (::mkdirat(folder.get(), name.c_str(), 0755) == 0) {
        // The umask has taken bits off; the folder gets the mode it was asked for.
        (void)::fchmodat(folder.get(), name.c_str(), 0755, AT_SYMLINK_NOFOLLOW);
      } else if (errno != EEXIST) {
        return fail(errnoError("mkdir", root / sub));
      }
      next = Fd(openBeneath(root_fd.get(), sub));
    }
    if (next.get() < 0) {
      if (errno == EXDEV || errno == ELOOP) return fail(leaves(root, relative));
      return fail(errnoError("open", root / sub));
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace

Result<void> checkBeneath(const fs::path& root, const fs::path& relative) {
  auto folder = openFolder(root, relative, false);
  if (!folder) return fail(folder.error());
  return {};
}

Result<FileWriter> FileWriter::create(const fs::path& root, const fs::path& relative) {
  const fs::path destination = root / relative;
  auto folder = openFolder(root, relative, true);
  if (!folder) return fail(folder.error());
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path temp =
        "." + pathText(relative.filename()) + std::string(kTempMark) + std::to_string(random());
    int fd = ::openat(folder->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return FileWriter(destination, temp, folder->release(), fd);
    if (errno != EEXIST) return fail(errnoError("open", destination));
  }
  return fail("open " + pathText(destination) + ": no free temporary name", ErrorKind::Io);
}

Result<FileWriter> FileWriter::createResumable(const fs::path& root, const fs::path& relative,
                                              std::string_view key) {
  const fs::path destination = root / relative;
  auto folder = openFolder(root, relative, true);
  if (!folder) return fail(folder.error());
  const fs::path temp = resumableName(relative.filename(), key);
  // Never through a link, and never blocking on something that is not a file.
  int fd = ::openat(folder->get(), temp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open", destination));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + pathText(destination) + ": its partial download is not a file", ErrorKind::Io);
  }
  if (::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return fail(errnoError("seek", destination));
  }
  FileWriter writer(destination, temp, folder->release(), fd);
  writer.m_resumed = static_cast<std::uint64_t>(st.st_size);
  writer.m_written = writer.m_flushing_from = writer.m_resumed;
  return writer;
}

Result<void> FileWriter::readBack(const std::function<void(std::string_view)>& sink) {
  std::string buffer(1 << 20, '\0');
  const int fd = static_cast<int>(m_handle);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", m_destination));
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

Result<void> FileWriter::restart() {
  const int fd = static_cast<int>(m_handle);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) return fail(errnoError("truncate", m_destination));
  m_resumed = m_written = m_flushing_from = 0;
  return {};
}

void FileWriter::keep() {
  if (m_handle < 0) return;
  ::close(static_cast<int>(m_handle));
  m_handle = -1;
}

void FileWriter::closeFolder() {
  if (m_folder >= 0) ::close(static_cast<int>(m_folder));
  m_folder = -1;
}

void FileWriter::abort() {
  if (m_handle < 0) return;
  ::close(static_cast<int>(m_handle));
  ::unlinkat(static_cast<int>(m_folder), m_temp.c_str(), 0);
  m_handle = -1;
}

Result<void> FileWriter::write(std::string_view chunk) {
  const int fd = static_cast<int>(m_handle);
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", m_destination));
    chunk.remove_prefix(static_cast<std::size_t>(n));
    m_written += static_cast<std::uint64_t>(n);
  }
  // The disk starts writing every few MiB as they arrive, instead of all of a file at its commit:
  // the transfers keep going while it works, and the commit's flush has little left to wait for.
  constexpr std::uint64_t kFlushStep = 8 << 20;
  if (m_written - m_flushing_from >= kFlushStep) {
    ::sync_file_range(fd, static_cast<off_t>(m_flushing_from), static_cast<off_t>(m_written - m_flushing_from),
                      SYNC_FILE_RANGE_WRITE);
    m_flushing_from = m_written;
  }
  return {};
}

void FileWriter::startFlush() {
  if (m_handle < 0 || m_written == m_flushing_from) return;
  ::sync_file_range(static_cast<int>(m_handle), static_cast<off_t>(m_flushing_from), 0, SYNC_FILE_RANGE_WRITE);
  m_flushing_from = m_written;
}

Result<void> FileWriter::commit(std::uint32_t mode, const WaitNotice&) {
  const int fd = static_cast<int>(m_handle);
  const int folder = static_cast<int>(m_folder);
  if (::fdatasync(fd) != 0) return fail(errnoError("sync", m_destination));
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    Error e = errnoError("chmod", m_destination);
    return fail(Error(e.text(), ErrorKind::Invalid));
  }
  if (::close(fd) != 0) {
    m_handle = -1;
    ::unlinkat(folder, m_temp.c_str(), 0);
    return fail(errnoError("close", m_destination));
  }
  m_handle = -1;
  // rename() needs write access to the folder, not to the file it replaces: a read-only
  // installed file is replaced like any other. A link in the file's place is replaced, not
  // followed.
  const std::string name = pathText(m_destination.filename());
  if (::renameat(folder, m_temp.c_str(), folder, name.c_str()) != 0) {
    Error e = errnoError("rename", m_destination);
    ::unlinkat(folder, m_temp.c_str(), 0);
    return fail(e);
  }
  closeFolder();
  return {};
}

bool FileWriter::isLeftover(const std::filesystem::path& name) {
  const std::string n = pathText(name.filename());
  return n.starts_with('.') && n.find(kTempMark) != std::string::npos;
}

}  // namespace orvo::platform
