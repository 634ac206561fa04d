#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <random>
#include <utility>
#include <vector>

#include "base/path_text.h"
#include "base/platform/detail/beneath_windows.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "base/platform/held_file_windows.h"
#include "base/platform/text_windows.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using detail::Folder;
using detail::Handle;
using detail::openFolder;

constexpr std::wstring_view kTempMark = L".orvo-partial-";

// Reads the thread's last error, so it has to run before another Windows call can overwrite that
// value.
Error lastError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(::GetLastError()),
               ErrorKind::Io);
}

// Whether this account owns the open file: its owner is the user of the process's token, or the
// owner the token gives what it creates (the administrators' group, for an elevated process).
bool ownedByUs(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
      DWORD size = 0;
      ::GetTokenInformation(token, kind, nullptr, 0, &size);
      std::vector<unsigned char> buffer(size);
      if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size)) continue;
      const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                         : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
      if (::EqualSid(owner, sid)) ours = true;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return ours;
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
    // The temporary name is a full path built from the resolved folder; commit later takes the
    // target's folder from it.
    const std::wstring temp = folder->path + L"\\." + relative.filename().wstring() +
                              std::wstring(kTempMark) + std::to_wstring(random());
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return FileWriter(destination, temp, reinterpret_cast<intptr_t>(folder->handle.release()),
                        reinterpret_cast<intptr_t>(h));
    }
    // CREATE_NEW reports a taken name with this error, and the loop then draws another number,
    // eight tries in all. Other errors would not go away with a new name and end the call.
    if (::GetLastError() != ERROR_FILE_EXISTS) return fail(lastError("open", destination));
  }
  return fail("open " + pathText(destination) + ": no free temporary name", ErrorKind::Io);
}

Result<FileWriter> FileWriter::createResumable(const fs::path& root, const fs::path& relative,
                                              std::string_view key) {
  const fs::path destination = root / relative;
  auto folder = openFolder(root, relative, true);
  if (!folder) return fail(folder.error());
  const std::wstring temp = folder->path + L"\\" + resumableName(relative.filename(), key).wstring();
  // Continued only when it is a file of ours: a regular file with this one name, opened itself
  // and never what a link there points to, owned by this account. Anything else under its name (a
  // link, a folder, a file hard-linked from elsewhere, one another user planted) is taken away and
  // the download starts afresh; where another user's file cannot be taken away (a folder where
  // all may create files but not delete them), the download starts afresh beside it.
  HANDLE h = INVALID_HANDLE_VALUE;
  LARGE_INTEGER size{};
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    h = ::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                      attempt > 0 ? CREATE_NEW : OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    bool foreign = false;
    if (h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        info.nNumberOfLinks == 1 && ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &size)) {
      if (ownedByUs(h)) break;
      foreign = true;
    }
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    } else if (const DWORD error = ::GetLastError(); error != ERROR_ACCESS_DENIED && error != ERROR_FILE_EXISTS) {
      return fail(lastError("open", destination));
    }
    if (attempt > 0) {
      return fail("open " + pathText(destination) + ": its partial download cannot be replaced by a file",
                  ErrorKind::Io);
    }
    const DWORD attributes = ::GetFileAttributesW(temp.c_str());
    const bool folder_entry = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    std::error_code ec;
    if (folder_entry && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      fs::remove_all(fs::path(temp), ec);
    } else if (!(folder_entry ? ::RemoveDirectoryW(temp.c_str()) : ::DeleteFileW(temp.c_str())) &&
               ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      if (foreign) return create(root, relative);
      return fail(lastError("remove", destination));
    }
    if (ec) return fail("remove " + pathText(destination) + ": " + ec.message(), ErrorKind::Io);
  }
  LARGE_INTEGER end{};
  ::SetFilePointerEx(h, end, nullptr, FILE_END);
  FileWriter writer(destination, temp, reinterpret_cast<intptr_t>(folder->handle.release()),
                    reinterpret_cast<intptr_t>(h));
  writer.m_resumed = static_cast<std::uint64_t>(size.QuadPart);
  return writer;
}

// Needs a writer from createResumable, since create opens its file for writing only. ReadFile
// moves the file position even with an explicit offset, so a complete read leaves it at the end,
// where the next write continues.
Result<void> FileWriter::readBack(const std::function<void(std::string_view)>& sink) {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  std::string buffer(1 << 20, '\0');
  for (std::uint64_t offset = 0;;) {
    OVERLAPPED at{};
    // The 64-bit offset is split into two halves: 5 GiB (0x140000000) becomes Offset 0x40000000
    // and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &at)) {
      // With an explicit offset, a read that starts at the end fails with this error instead of
      // returning zero bytes.
      if (::GetLastError() == ERROR_HANDLE_EOF) return {};
      return fail(lastError("read", m_destination));
    }
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), n));
    offset += n;
  }
}

Result<void> FileWriter::restart() {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  LARGE_INTEGER start{};
  // SetEndOfFile cuts the file at the current position, so the move to the start comes first; it
  // also places the next write at 0.
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return fail(lastError("truncate", m_destination));
  }
  m_resumed = 0;
  return {};
}

void FileWriter::keep() {
  if (m_handle == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  // With the handle at -1, the destructor's abort returns early and the file stays on disk.
  m_handle = -1;
}

void FileWriter::closeFolder() {
  if (m_folder != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_folder));
  m_folder = -1;
}

void FileWriter::abort() {
  if (m_handle == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  ::DeleteFileW(m_temp.c_str());
  m_handle = -1;
}

Result<void> FileWriter::write(std::string_view chunk) {
  while (!chunk.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so large chunks go in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(chunk.size(), 1 << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(m_handle), chunk.data(), n, &written, nullptr)) {
      return fail(lastError("write", m_destination));
    }
    chunk.remove_prefix(written);
  }
  return {};
}

// Windows has no request to start writing a file's cached bytes without waiting for them.
void FileWriter::startFlush() {}
// Each commit flushes its own file.
void FileWriter::syncData() {}

Result<void> FileWriter::commit(std::uint32_t mode, const WaitNotice& waiting) {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  // On failure the handle is still set, so the destructor's abort closes and deletes the temporary
  // file.
  if (!::FlushFileBuffers(h)) return fail(lastError("sync", m_destination));
  ::CloseHandle(h);
  m_handle = -1;
  // The file goes into the folder that was resolved, beside its temporary file.
  const std::wstring target = m_temp.parent_path().wstring() + L"\\" + m_destination.filename().wstring();
  // The launcher owns the files it installed: a read-only one is made writable to be replaced,
  // before every try, as a program that restores the file may bring the attribute back.
  auto replaced = retryWhileHeld("replace", m_destination, [&]() -> DWORD {
    const DWORD old = ::GetFileAttributesW(target.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
      ::SetFileAttributesW(target.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
    }
    // Source and target share a folder, so this is a rename and not a copy. Each try gives
    // retryWhileHeld 0 for success or the Windows error.
    return ::MoveFileExW(m_temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : ::GetLastError();
  }, waiting);
  // The handle is already -1, so abort would no longer delete the temporary file; it has to be
  // done here.
  if (!replaced) {
    ::DeleteFileW(m_temp.c_str());
    return replaced;
  }
  closeFolder();
  // Windows keeps only the read-only attribute of a mode: set when the owner-write bit is clear.
  if ((mode & 0200) == 0 && !::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY)) {
    // The new content is already in place at this point; only the read-only attribute could not be
    // set.
    Error e = lastError("chmod", m_destination);
    return fail(Error(e.text(), ErrorKind::Invalid));
  }
  return {};
}

// Matches names from create, such as ".a.dat.orvo-partial-77", but not those from createResumable,
// which carry another mark and are recognised by isResumable.
bool FileWriter::isLeftover(const std::filesystem::path& name) {
  const std::wstring n = name.filename().wstring();
  return n.starts_with(L'.') && n.find(kTempMark) != std::wstring::npos;
}

}  // namespace orvo::platform
