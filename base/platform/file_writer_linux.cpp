#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "base/platform/detail/beneath_linux.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using detail::Fd;
using detail::openFolder;

constexpr std::string_view kTempMark = ".orvo-partial-";

Error errnoError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(errno), ErrorKind::Io);
}

// Takes away whatever stands at `name` in the folder: a file or link by its name only, a folder
// with what it holds (links in it removed, never followed).
Result<void> removeEntry(int folder, const fs::path& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(errnoError("remove", name));
  std::error_code ec;
  fs::remove_all(fs::path("/proc/self/fd") / std::to_string(folder) / name, ec);
  if (ec) return fail("remove " + pathText(name) + ": " + ec.message(), ErrorKind::Io);
  return {};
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
  // Continued only when it is a file of ours: a regular file with this one name, made by this
  // account. Anything else under its name (a link, a folder, a FIFO, a file hard-linked from
  // elsewhere, one another user planted) is taken away and the download starts afresh, never
  // written through or waited on; where another user's file cannot be taken away (a folder
  // where all may create but only owners delete), the download starts afresh beside it.
  int fd = -1;
  struct stat st {};
  for (int attempt = 0; fd < 0; ++attempt) {
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (attempt > 0 ? O_EXCL : 0);
    fd = ::openat(folder->get(), temp.c_str(), flags, 0600);
    bool foreign = false;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (st.st_uid == ::geteuid()) break;
      foreign = true;
    }
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    } else if (err != ELOOP && err != EISDIR && err != ENXIO && err != EEXIST) {
      return fail(errnoError("open", destination));
    }
    if (attempt > 0) {
      return fail("open " + pathText(destination) + ": its partial download cannot be replaced by a file",
                  ErrorKind::Io);
    }
    if (auto removed = removeEntry(folder->get(), temp); !removed) {
      if (foreign) return create(root, relative);
      return fail(removed.error());
    }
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
  m_synced = false;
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

void FileWriter::syncData() {
  if (m_handle >= 0) m_synced = ::fdatasync(static_cast<int>(m_handle)) == 0;
}

Result<void> FileWriter::commit(std::uint32_t mode, const WaitNotice&) {
  const int fd = static_cast<int>(m_handle);
  const int folder = static_cast<int>(m_folder);
  if (!m_synced && ::fdatasync(fd) != 0) return fail(errnoError("sync", m_destination));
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
