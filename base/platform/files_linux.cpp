/*
 * Carries out the file operations of files.h with Linux system calls and turns a failing errno
 * into an Error that names the path. The two writers send their bytes through writeAll and unlink
 * the file they made themselves when a step fails, so no half-written file stays behind. Nothing
 * is shared between calls except errno, which has to be saved before a close or another call can
 * overwrite it. The HeldFileNotice parameters go unused, as no operation here waits.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "base/platform/detail/file_facts_linux.h"
#include "base/platform/files.h"

namespace orvo::platform {
namespace {

// Takes the code as an argument so that a caller can save errno first and still close a
// descriptor. Only ENOENT becomes NotFound; any other code becomes Io.
Error errnoError(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

Result<void> writeAll(int fd, std::string_view data) {
  // A write may take fewer bytes than it was given: of 10 bytes with 4 taken, the other 6 go round
  // again. A signal that interrupts it before any byte is written only repeats the call, and empty
  // data succeeds without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno), ErrorKind::Io);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  // Not blocking on a FIFO or a device put in a file's place; only a file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the file read. A folder
  // also opens for reading and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("refusing to read " + pathText(path) + ": it is not a file", ErrorKind::Invalid);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", path, err));
    }
    // The end is where read returns 0, not a size asked for beforehand, so a file that grows
    // meanwhile is still read to its end.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, int mode) {
  // The temporary file lies in the same folder because rename cannot cross file systems. For
  // "a.json", process 12 and random number 34 it is "a.json.tmp-12-34"; O_EXCL makes a name
  // already taken an error instead of overwriting it.
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open", path, errno));
  auto written = writeAll(fd, data);
  // Synced before the rename, or a crash could leave the final name on content that never reached
  // the disk. Each step runs only if those before it succeeded, so the first failure is the one
  // reported.
  if (written && ::fsync(fd) != 0) written = fail(errnoError("sync", path, errno));
  // The close stands first in the condition so that it also runs after a failed write.
  if (::close(fd) != 0 && written) written = fail(errnoError("close", path, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = fail(errnoError("rename", path, errno));
  }
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Result<void> createFileExclusive(const std::filesystem::path& path, std::string_view data,
                                 int mode) {
  // O_CREAT with O_EXCL checks and creates in one step, and refuses a link at `path` too. The
  // content follows afterwards, so a reader may meet the file before it is complete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    Error e = errnoError("open", path, errno);
    return fail(errno == EEXIST ? Error(e.text(), ErrorKind::AlreadyExists) : e);
  }
  auto written = writeAll(fd, data);
  ::close(fd);
  // The file is this call's own, so it may be removed; left there, it would make the next try fail
  // with AlreadyExists.
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<void> makeDirectory(const std::filesystem::path& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Returns before the chmod below, which keeps an existing folder's mode untouched.
    if (errno == EEXIST) return {};
    return fail(errnoError("mkdir", path, errno));
  }
  // The umask has taken bits off; the folder gets the mode it was asked for.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(errnoError("chmod", path, errno));
  return {};
}

Result<FileFacts> fileFacts(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Not built with errnoError, because ENOTDIR counts as NotFound here as well: "a/b" does not
    // exist when "a" is a plain file.
    return fail("stat " + pathText(path) + ": " + std::strerror(err),
                err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io);
  }
  return detail::factsOf(st);
}

Result<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to, const HeldFileNotice&) {
  // With RENAME_NOREPLACE the kernel refuses an existing `to` in the same step as the move.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // A file system without the no-replace rename: the check and the rename are two steps there.
  if (err == EINVAL || err == ENOSYS) {
    struct stat st {};
    // lstat does not follow links, so even a link that points nowhere counts as something at `to`
    // and is not overwritten.
    if (::lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return {};
    } else {
      err = errno;
    }
  }
  return fail(errnoError("move " + pathText(from) + " to", to, err));
}

Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const HeldFileNotice&) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(errnoError("move " + pathText(from) + " over", to, errno));
}

Result<void> keepCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  // These codes mean that a link cannot be made between these places or that the file has too many
  // already, so a copy is tried. Others, such as EEXIST, are final.
  if (err != EXDEV && err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
    return fail(errnoError("link " + pathText(from) + " as", to, err));
  }
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (ec) return fail(errnoError("copy " + pathText(from) + " to", to, ec.value()));
  return {};
}

Result<void> makePrivateFolder(const std::filesystem::path& path) {
  if (auto parents = makeDirectories(path.parent_path(), 0700); !parents) return parents;
  struct stat st {};
  // When nothing is at `path`, lstat fails and the mkdir below makes the folder.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return fail(errnoError("remove the link", path, errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errnoError("make the folder", path, errno));
  // From here on the owner check and the mode change go through one descriptor, so both concern
  // the same folder. O_NOFOLLOW makes the open fail if a link has taken its place since the check
  // above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open the folder", path, errno));
  Result<void> result;
  if (::fstat(fd, &st) != 0) {
    result = fail(errnoError("look at the folder", path, errno));
  } else if (st.st_uid != ::geteuid()) {
    result = fail("the folder " + pathText(path) + " belongs to another user; it is not used",
                  ErrorKind::Untrusted);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = fail(errnoError("make private the folder", path, errno));
  }
  ::close(fd);
  return result;
}

Result<void> removeFile(const std::filesystem::path& path, const HeldFileNotice&) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(errnoError("remove", path, errno));
}

// An open file never stops a rename over it or its removal here.
std::optional<std::string> heldByOtherProgram(const std::filesystem::path&) { return std::nullopt; }
std::string programsHolding(const std::filesystem::path&) { return ""; }

std::optional<int> fileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type bits: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 07777);
}

std::string executableName(std::string_view stem) { return std::string(stem); }

Result<std::filesystem::path> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::string hostName() {
  // Zero-filled with the last byte held back, so the text ends even if the name was cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void prepareStandardStreams() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The program's name is skipped only if there is one: argc 3 gives two arguments, argc 0 an
  // empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace orvo::platform
