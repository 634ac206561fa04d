/*
 * Opens one file below a root folder through a Win32 handle and serves reads from it by offset.
 * The name is opened without following a link, then the handle itself is asked for attributes,
 * type and link count, so the checks concern the file that is read later. A handle that passes
 * stays in the object for facts and readAt, and the destructor closes it.
 */
#include <windows.h>

#include "base/path_text.h"
#include "base/platform/detail/beneath_windows.h"
#include "base/platform/detail/file_facts_windows.h"
#include "base/platform/installed_file.h"

namespace orvo::platform {
namespace fs = std::filesystem;

namespace {

// The error code is fetched before the message is built, because the string work may make calls
// that overwrite it.
Error lastError(const std::string& what, const fs::path& path) {
  const DWORD error = ::GetLastError();
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(error),
               error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                                                                              : ErrorKind::Io);
}

Error notAFile(const fs::path& path, std::string_view what) {
  return Error("refusing to read " + pathText(path) + ": it is " + std::string(what) +
                   ", not a file of its own",
               ErrorKind::Invalid);
}

}  // namespace

// Full sharing lets other processes write, rename or delete the file while this handle is open;
// with less, their own opens could fail.
Result<InstalledFile> InstalledFile::open(const fs::path& root, const fs::path& relative) {
  const fs::path path = root / relative;
  auto folder = detail::openFolder(root, relative, false, "read");
  if (!folder) return fail(folder.error());
  // An empty folder path without an error stands for a missing folder.
  if (folder->path.empty())
    return fail("open " + pathText(path) + ": not found", ErrorKind::NotFound);
  const std::wstring name = folder->path + L"\\" + relative.filename().wstring();
  // The name itself is opened, never what a link or junction there points to.
  HANDLE h = ::CreateFileW(
      name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, which is not given, so a
  // folder ends up here. Its attributes are looked up by name to tell a folder, or a link to one,
  // from other failures.
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (::GetLastError() != ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(notAFile(path, "a link"));
      return fail("read " + pathText(path) + ": it is a folder", ErrorKind::Io);
    }
    return fail(lastError("open", path));
  }
  // The object owns the handle from here on, so a refusal below closes it on return.
  InstalledFile file(path, reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(lastError("stat", path));
  // The handle belongs to the link itself, so this must be settled before the later checks, which
  // would describe the link and not its target.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(notAFile(path, "a link"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return fail("read " + pathText(path) + ": it is a folder", ErrorKind::Io);
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail(notAFile(path, "a device"));
  if (info.nNumberOfLinks != 1)
    return fail(notAFile(path, "a file with other names (a hard link)"));
  return file;
}

InstalledFile::~InstalledFile() {
  // -1 is INVALID_HANDLE_VALUE as an integer, the mark for holding no handle.
  if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

Result<FileFacts> InstalledFile::facts() const {
  auto facts = detail::factsOf(reinterpret_cast<HANDLE>(m_handle));
  if (!facts) return fail(lastError("stat", m_path));
  return *facts;
}

Result<std::size_t> InstalledFile::readAt(std::uint64_t offset, char* data,
                                          std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    // The 64-bit position is split into two halves: 5 GiB (0x140000000) gives OffsetHigh 1 and
    // Offset 0x40000000.
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    DWORD n = 0;
    // ReadFile takes a 32-bit length, so one call asks for at most 1 GiB; a request for 2.5 GiB
    // takes at least three rounds.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_handle), data + got, want, &n, &at)) {
      // With an explicit position, a read at or past the end fails with this code instead of
      // giving 0 bytes. It ends the loop normally, and the bytes gathered so far are returned.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(lastError("read", m_path));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace orvo::platform
