/*
 * Carries out the file operations of files.h with Win32 calls and reports failures with the
 * Windows error number. Moving, replacing and removing are each handed as a closure to
 * retryWhileHeld, which repeats it while another program holds the file, tells the caller once,
 * and in the end fails with the names that programsHolding finds. Such a closure answers 0 for
 * done or a Windows error code. Elsewhere the error is built before the handle is closed, since
 * closing may change the last error.
 */
#include <windows.h>

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <restartmanager.h>
#include <shellapi.h>

#include <random>
#include <vector>

#include "base/path_text.h"
#include "base/platform/file_retry.h"
#include "base/platform/detail/file_facts_windows.h"
#include "base/platform/files.h"
#include "base/platform/held_file_windows.h"
#include "base/platform/text_windows.h"

namespace orvo::platform {
namespace {

// The code is read before the message is put together, as that work could change it. A missing
// file and a missing parent folder both become NotFound.
Error lastError(const std::string& what, const std::filesystem::path& path) {
  DWORD code = ::GetLastError();
  ErrorKind kind = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                       ? ErrorKind::NotFound
                       : ErrorKind::Io;
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(code), kind);
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  // Sharing allows other programs to read and write the file meanwhile, but not to delete or
  // rename it until the handle is closed.
  HANDLE h = ::CreateFileW(extendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  // Only a file is read, never a device or a pipe named in its place.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return fail("refusing to read " + pathText(path) + ": it is not a file", ErrorKind::Invalid);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error e = lastError("read", path);
      ::CloseHandle(h);
      return fail(e);
    }
    // A successful read of 0 bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

// The data goes to a temporary file in the same folder, which is flushed, closed and then moved
// over `path`. Of `mode` only bit 0200 counts: 0444 leaves the file read-only, 0644 leaves it
// writable.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, int mode) {
  std::filesystem::path tmp = path;
  tmp += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(std::random_device{}());
  HANDLE h = ::CreateFileW(extendedPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  DWORD written = 0;
  // The order of the chain matters: a write that took fewer bytes than given counts as a failure,
  // and only a complete one is flushed.
  bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && ::FlushFileBuffers(h);
  Error e = ok ? Error() : lastError("write", path);
  ::CloseHandle(h);
  // Moved only after the handle is closed, because it was opened without sharing and would itself
  // block the move. Write-through makes the call return only once the move is on the disk.
  if (ok && !::MoveFileExW(extendedPath(tmp).c_str(), extendedPath(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    e = lastError("rename", path);
  }
  if (!ok) {
    ::DeleteFileW(extendedPath(tmp).c_str());
    return fail(e);
  }
  // Windows knows only the read-only attribute of a mode.
  if ((mode & 0200) == 0) ::SetFileAttributesW(extendedPath(path).c_str(), FILE_ATTRIBUTE_READONLY);
  return {};
}

// CREATE_NEW checks and creates in one step, so of two callers only one gets the file. The mode is
// not used, and the content is not flushed as writeFileAtomic does.
Result<void> createFileExclusive(const std::filesystem::path& path, std::string_view data, int) {
  HANDLE h = ::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_EXISTS) {
      return fail("create " + pathText(path) + ": file exists", ErrorKind::AlreadyExists);
    }
    return fail(lastError("create", path));
  }
  DWORD written = 0;
  bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
  Error e = ok ? Error() : lastError("write", path);
  ::CloseHandle(h);
  // The incomplete file was made by this call; if it stayed, the next try would report
  // AlreadyExists.
  if (!ok) {
    ::DeleteFileW(extendedPath(path).c_str());
    return fail(e);
  }
  return {};
}

// The mode is not used: without a security descriptor of its own, the folder takes its access
// rights from its parent.
Result<void> makeDirectory(const std::filesystem::path& path, int) {
  if (!::CreateDirectoryW(extendedPath(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(lastError("mkdir", path));
  }
  return {};
}

Result<FileFacts> fileFacts(const std::filesystem::path& path) {
  // Opened for its attributes only, sharing everything: a scanner or the game holding the file
  // does not stand in the way, and nothing is read.
  HANDLE h = ::CreateFileW(extendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  const auto facts = detail::factsOf(h);
  // Holds the failure across the closing of the handle, which could replace the last error.
  std::optional<Error> error;
  if (!facts) error = lastError("read the attributes of", path);
  ::CloseHandle(h);
  if (error) return fail(*error);
  return *facts;
}

// Asks the Restart Manager, giving text such as "Editor (process 42), Scanner (process 7)". Any
// failure on the way gives empty text, so an empty result does not prove that the file is free.
std::string programsHolding(const std::filesystem::path& path) {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return "";
  std::string out;
  LPCWSTR files[] = {path.c_str()};
  if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    // The first call offers no room and only learns how many entries are needed; ERROR_MORE_DATA
    // is therefore the expected answer. With no holder it succeeds at once and the list stays
    // empty.
    if (::RmGetList(session, &needed, &count, nullptr, &reasons) == ERROR_MORE_DATA && needed > 0) {
      std::vector<RM_PROCESS_INFO> infos(needed);
      count = needed;
      // If more programs have opened the file since the first call, the room is too small, this
      // call fails and the result stays empty.
      if (::RmGetList(session, &needed, &count, infos.data(), &reasons) == ERROR_SUCCESS) {
        for (UINT i = 0; i < count; ++i) {
          if (!out.empty()) out += ", ";
          out += fromWide(infos[i].strAppName) + " (process " + std::to_string(infos[i].Process.dwProcessId) + ")";
        }
      }
    }
  }
  ::RmEndSession(session);
  return out;
}

std::optional<std::string> heldByOtherProgram(const std::filesystem::path& path) {
  // Replacing or removing a file needs it opened for deletion: a program that opened it without
  // sharing that refuses exactly this.
  HANDLE h = ::CreateFileW(extendedPath(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  const DWORD code = ::GetLastError();
  // Only these two codes mean that another program is in the way. A missing file or denied access
  // is answered like a free one.
  if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) return std::nullopt;
  // The text may be empty although the file is held, so callers must test the optional itself and
  // not its text.
  return programsHolding(path);
}

// Runs `attempt` at least once and again after each wait that FileRetry grants. `attempt` must
// return 0 or the Windows error code, and has to bear being repeated from its start.
Result<void> retryWhileHeld(std::string_view verb, const std::filesystem::path& path,
                           const std::function<DWORD()>& attempt, const HeldFileNotice& waiting) {
  FileRetry retry;
  bool told = false;
  for (;;) {
    const DWORD code = attempt();
    if (code == 0) return {};
    // No wait comes back in two cases: the error is not about a held file, or FileRetry grants no
    // more. The check below tells them apart, so that only the second one names the holding
    // programs.
    const auto wait = heldByAnother(code) ? retry.next() : std::nullopt;
    if (!wait) {
      if (heldByAnother(code)) {
        // Milliseconds become whole seconds: 30500 is given as 30.
        return fail(heldFileError(verb, path, programsHolding(path), retry.waited().count() / 1000));
      }
      const ErrorKind kind =
          code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Io;
      return fail(std::string(verb) + " " + pathText(path) + ": Windows error " + std::to_string(code), kind);
    }
    // Told just before the first sleep, so an operation that succeeds at once never calls it.
    if (!told && waiting) waiting(path);
    told = true;
    ::Sleep(static_cast<DWORD>(wait->count()));
  }
}

Result<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                      const HeldFileNotice& waiting) {
  const std::wstring source = extendedPath(from).wstring();
  const std::wstring target = extendedPath(to).wstring();
  return retryWhileHeld("move", from, [&]() -> DWORD {
    // Without MOVEFILE_REPLACE_EXISTING a file already at the target makes the move fail, and
    // without MOVEFILE_COPY_ALLOWED a file does not move to another volume.
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : ::GetLastError();
  }, waiting);
}

Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const HeldFileNotice& waiting) {
  const std::wstring source = extendedPath(from).wstring();
  const std::wstring target = extendedPath(to).wstring();
  // Reports `to`, not `from`, because the file being replaced is the one another program is likely
  // to hold.
  return retryWhileHeld(
      "replace", to,
      [&]() -> DWORD {
        // Windows refuses to move a file over a read-only one. The attribute is looked up inside
        // the closure, so it is cleared again if it came back between two tries.
        const DWORD attributes = ::GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
          ::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        return ::MoveFileExW(source.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : ::GetLastError();
      },
      waiting);
}

Result<void> keepCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = extendedPath(from).wstring();
  const std::wstring target = extendedPath(to).wstring();
  // This also fails when `to` exists; the copy below is then refused as well, since its TRUE
  // forbids overwriting. The error reported is that of the copy.
  if (::CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return {};
  // FAT and network volumes have no hard links; a running program can still be copied.
  if (::CopyFileW(source.c_str(), target.c_str(), TRUE)) return {};
  return fail(lastError("copy", from));
}

Result<void> makePrivateFolder(const std::filesystem::path& path) {
  return makeDirectories(path, 0700);
}

Result<void> removeFile(const std::filesystem::path& path, const HeldFileNotice& waiting) {
  const std::wstring target = extendedPath(path).wstring();
  return retryWhileHeld("remove", path, [&]() -> DWORD {
    // The launcher owns what it installed; a read-only file is removed all the same, and the
    // attribute is cleared before every try as a program that restores the file may set it again.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    // A file or parent folder that is not there counts as removed, so removing twice succeeds.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (::DeleteFileW(target.c_str())) return 0;
    const DWORD code = ::GetLastError();
    // The file may have vanished between the attribute lookup and the deletion, which is also
    // success.
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;
  }, waiting);
}

std::optional<int> fileMode(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(extendedPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  // Two answers are possible, as only the read-only attribute is looked at; execute bits are never
  // reported.
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

std::string executableName(std::string_view stem) { return std::string(stem) + ".exe"; }

Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW failed: Windows error " + std::to_string(::GetLastError()));
    // A result as long as the buffer means the path was cut off, so only a shorter one is
    // complete. Otherwise the buffer doubles, from 260 to 520 characters and on.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &size)) return "";
  // On success `size` has become the length without the terminating NUL.
  return fromWide(std::wstring_view(buf, size));
}

std::string environment(const char* name) {
  const std::wstring wide_name = toWide(name);
  std::wstring value(256, L'\0');
  // A value of 300 characters does not fit in 256: the first call returns 301, the buffer grows to
  // that, and the second call returns 300, which is below 301 and so complete. If the value grows
  // between the calls, the loop goes round again.
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    // An unset variable and an empty one both end here.
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return fromWide(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

// The console is attached before the streams are reopened, as CONOUT$ needs one. Binary mode is
// set last, because reopening with "w" selects the default text mode.
void prepareStandardStreams() {
  // A window program started from a console has no standard handles: its usage text and errors
  // go to that console. Started any other way, there is none to attach to.
  if (::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The narrow argv is in the ANSI code page and loses characters; the wide command line does not.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  // Starts at 1 to skip the program's name. If the command line could not be split, `wide` is null
  // and the list stays empty.
  for (int i = 1; wide && i < count; ++i) out.push_back(fromWide(wide[i]));
  // The array and its strings are one block, freed by this single call once the texts have been
  // converted.
  if (wide) ::LocalFree(wide);
  return out;
}

}  // namespace orvo::platform
