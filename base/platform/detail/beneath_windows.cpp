#include "base/platform/detail/beneath_windows.h"

#include "base/path_text.h"
#include "base/platform/files.h"

namespace orvo::platform::detail {
namespace fs = std::filesystem;
namespace {

Error lastError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(::GetLastError()),
               ErrorKind::Io);
}

// A folder, links and junctions followed. Without delete sharing, nobody can rename or remove it,
// or any folder above it, while the handle is open.
Handle openFolderHandle(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Where a handle's folder really is, links and junctions resolved, in the \\?\ form.
std::wstring finalPath(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

bool isBelow(std::wstring_view path, std::wstring_view folder) {
  if (path.size() <= folder.size() || path[folder.size()] != L'\\') return false;
  return ::CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Error leavesFolder(std::string_view verb, const fs::path& root, const fs::path& relative) {
  return Error("refusing to " + std::string(verb) + " " + genericPathText(relative) +
                   ": a link or junction on its way leads out of " + pathText(root),
               ErrorKind::Invalid);
}

Result<Folder> openFolder(const fs::path& root, const fs::path& relative, bool make,
                          std::string_view verb) {
  const fs::path start = root.empty() ? fs::path(".") : root;
  if (make) {
    if (auto made = makeDirectories(start, 0755); !made) return fail(made.error());
  }
  // The root is the user's choice and may be a link; only what lies below it is confined.
  Folder folder{openFolderHandle(extendedPath(start).wstring()), {}};
  if (!folder.handle.valid()) {
    if (!make && ::GetLastError() == ERROR_FILE_NOT_FOUND) return Folder{};
    return fail(lastError("open", start));
  }
  const std::wstring root_path = finalPath(folder.handle.get());
  if (root_path.empty()) return fail(lastError("resolve", start));
  folder.path = root_path;
  for (const auto& part : relative.parent_path()) {
    const std::wstring next_path = folder.path + L"\\" + part.wstring();
    Handle next = openFolderHandle(next_path);
    if (!next.valid()) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        return fail(lastError("open", root / relative.parent_path()));
      }
      if (!make) return Folder{};
      if (!::CreateDirectoryW(next_path.c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(lastError("mkdir", root / relative.parent_path()));
      }
      next = openFolderHandle(next_path);
      if (!next.valid()) return fail(lastError("open", root / relative.parent_path()));
    }
    std::wstring resolved = finalPath(next.get());
    if (resolved.empty()) {
      // Some Windows versions (Wine's among them) name a folder only up to 260 characters. A
      // folder that is no link or junction, opened by its name in a resolved one, is where its
      // name says.
      const Error unresolved = lastError("resolve", root / relative.parent_path());
      const bool too_long = ::GetLastError() == ERROR_MORE_DATA;
      const DWORD attributes = ::GetFileAttributesW(next_path.c_str());
      if (!too_long || attributes == INVALID_FILE_ATTRIBUTES ||
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fail(unresolved);
      }
      resolved = next_path;
    }
    if (!isBelow(resolved, root_path)) return fail(leavesFolder(verb, root, relative));
    folder = Folder{std::move(next), std::move(resolved)};
  }
  return folder;
}

}  // namespace orvo::platform::detail
