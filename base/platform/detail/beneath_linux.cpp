#include "base/platform/detail/beneath_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

#include "base/path_text.h"
#include "base/platform/files.h"

namespace orvo::platform::detail {
namespace {

namespace fs = std::filesystem;

Error errnoError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(errno), ErrorKind::Io);
}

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
    current =
        Fd(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0 && errno == ELOOP) errno = EXDEV;
    start = end + 1;
  }
  return current.release();
}

}  // namespace

Error leavesFolder(std::string_view verb, const fs::path& root, const fs::path& relative) {
  return Error("refusing to " + std::string(verb) + " " + genericPathText(relative) +
                   ": a link on its way leads out of " + pathText(root),
               ErrorKind::Invalid);
}

Result<Fd> openFolder(const fs::path& root, const fs::path& relative, bool make,
                      std::string_view verb) {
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
      if (errno == EXDEV || errno == ELOOP) return fail(leavesFolder(verb, root, relative));
      if (errno == ENOTDIR && !make) return Fd();
      return fail(errnoError("open", root / sub));
    }
    folder = std::move(next);
  }
  return folder;
}

}  // namespace orvo::platform::detail
