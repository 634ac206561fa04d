/*
 * Removes single names below a root folder and tells links from real entries. Both removals first
 * get a descriptor for the folder that holds the name, then call unlinkat relative to it, so the
 * path is not walked a second time for the removal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path_text.h"
#include "base/platform/detail/beneath_linux.h"
#include "base/platform/remove_beneath.h"

namespace orvo::platform {
namespace fs = std::filesystem;

Result<void> removeBeneath(const fs::path& root, const fs::path& relative) {
  auto folder = detail::openFolder(root, relative, false, "remove");
  if (!folder) return fail(folder.error());
  const fs::path path = root / relative;
  if (folder->get() < 0) return fail("remove " + pathText(path) + ": not found", ErrorKind::NotFound);
  // unlinkat takes a link away as the link; a folder it refuses without AT_REMOVEDIR.
  if (::unlinkat(folder->get(), relative.filename().c_str(), 0) == 0) return {};
  // errno is saved because the fstatat below may overwrite it, and the final message needs the
  // reason unlinkat gave.
  const int error = errno;
  if (error == ENOENT) return fail("remove " + pathText(path) + ": not found", ErrorKind::NotFound);
  // Linux answers EISDIR for a folder, while POSIX names EPERM. As EPERM also has other causes,
  // such as an immutable file, the type is checked, and anything but a folder falls through to Io.
  if (error == EISDIR || error == EPERM) {
    struct stat st {};
    if (::fstatat(folder->get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return fail("refusing to remove " + pathText(path) + ": it is a folder", ErrorKind::Invalid);
    }
  }
  return fail("remove " + pathText(path) + ": " + std::strerror(error), ErrorKind::Io);
}

bool removeEmptyFolderBeneath(const fs::path& root, const fs::path& relative) {
  // An empty path has no last name to remove; it would mean the root itself.
  if (relative.empty()) return false;
  auto folder = detail::openFolder(root, relative, false, "remove");
  if (!folder || folder->get() < 0) return false;
  // A link to a folder is refused here (ENOTDIR): only real, empty folders go.
  return ::unlinkat(folder->get(), relative.filename().c_str(), AT_REMOVEDIR) == 0;
}

bool isLink(const fs::path& path) {
  // The error code keeps this from throwing; a path that cannot be examined gives false.
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace orvo::platform
