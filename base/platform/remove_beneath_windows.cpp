#include <windows.h>

#include "base/path_text.h"
#include "base/platform/detail/beneath_windows.h"
#include "base/platform/files.h"
#include "base/platform/remove_beneath.h"

namespace orvo::platform {
namespace fs = std::filesystem;

Result<void> removeBeneath(const fs::path& root, const fs::path& relative) {
  auto folder = detail::openFolder(root, relative, false, "remove");
  if (!folder) return fail(folder.error());
  const fs::path path = root / relative;
  if (folder->path.empty()) return fail("remove " + pathText(path) + ": not found", ErrorKind::NotFound);
  const std::wstring name = folder->path + L"\\" + relative.filename().wstring();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail("remove " + pathText(path) + ": not found", ErrorKind::NotFound);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A junction or folder link is taken away as the link; a real folder stays.
    // Wine removes a folder link only as a file.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (::RemoveDirectoryW(name.c_str()) || ::DeleteFileW(name.c_str()))) {
      return {};
    }
    return fail("refusing to remove " + pathText(path) + ": it is a folder", ErrorKind::Invalid);
  }
  // DeleteFileW takes a file link away as the link. removeFile waits out a scanner that holds
  // the file and clears the read-only mark.
  return removeFile(fs::path(name));
}

bool removeEmptyFolderBeneath(const fs::path& root, const fs::path& relative) {
  if (relative.empty()) return false;
  auto folder = detail::openFolder(root, relative, false, "remove");
  if (!folder || folder->path.empty()) return false;
  const std::wstring name = folder->path + L"\\" + relative.filename().wstring();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  return ::RemoveDirectoryW(name.c_str()) != 0;
}

bool isLink(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace orvo::platform
