#include <windows.h>

#include <random>
#include <utility>
#include <vector>

#include "base/path_text.h"
#include "client/platform/file_writer.h"
#include "client/platform/files.h"
#include "client/platform/held_file_windows.h"
#include "client/platform/text_windows.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kTempMark = L".orvo-partial-";

Error lastError(const std::string& what, const fs::path& path) {
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(::GetLastError()),
               ErrorKind::Io);
}

Error leaves(const fs::path& root, const fs::path& relative) {
  return Error("refusing to write " + genericPathText(relative) +
                   ": a link or junction on its way leads out of " + pathText(root),
               ErrorKind::Invalid);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h) {}
  Handle(Handle&& other) noexcept : m_h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (valid()) ::CloseHandle(m_h);
      m_h = other.release();
    }
    return *this;
  }
  ~Handle() {
    if (valid()) ::CloseHandle(m_h);
  }
  [[nodiscard]] bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return m_h; }
  HANDLE release() { return std::exchange(m_h, INVALID_HANDLE_VALUE); }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};

// A folder, links and junctions followed. Without delete sharing, nobody can rename or remove it,
// or any folder above it, while the handle is open.
Handle openFolderHandle(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

struct Folder {
  Handle handle;
  std::wstring path;  // resolved; empty when the walk ended at a missing folder
};

// The folder that holds `relative`, resolved beneath `root`: each folder on the way is opened by
// its name inside the resolved folder above it and must resolve to a place below the root. With
// `make`, missing folders are made; without, a missing one ends the walk.
Result<Folder> openFolder(const fs::path& root, const fs::path& relative, bool make) {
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
      if (!::CreateDirectoryW(next_path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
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
      if (!too_long || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return fail(unresolved);
      }
      resolved = next_path;
    }
    if (!isBelow(resolved, root_path)) return fail(leaves(root, relative));
    folder = Folder{std::move(next), std::move(resolved)};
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
    const std::wstring temp = folder->path + L"\\." + relative.filename().wstring() +
                              std::wstring(kTempMark) + std::to_wstring(random());
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return FileWriter(destination, temp, reinterpret_cast<intptr_t>(folder->handle.release()),
                        reinterpret_cast<intptr_t>(h));
    }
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
  // The name itself is opened, never what a link there points to.
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", destination));
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !::GetFileSizeEx(h, &size)) {
    ::CloseHandle(h);
    return fail("open " + pathText(destination) + ": its partial download is not a file", ErrorKind::Io);
  }
  LARGE_INTEGER end{};
  ::SetFilePointerEx(h, end, nullptr, FILE_END);
  FileWriter writer(destination, temp, reinterpret_cast<intptr_t>(folder->handle.release()),
                    reinterpret_cast<intptr_t>(h));
  writer.m_resumed = static_cast<std::uint64_t>(size.QuadPart);
  return writer;
}

Result<void> FileWriter::readBack(const std::function<void(std::string_view)>& sink) {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  std::string buffer(1 << 20, '\0');
  for (std::uint64_t offset = 0;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &at)) {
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
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return fail(lastError("truncate", m_destination));
  }
  m_resumed = 0;
  return {};
}

void FileWriter::keep() {
  if (m_handle == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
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

Result<void> FileWriter::commit(std::uint32_t mode, const WaitNotice& waiting) {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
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
    return ::MoveFileExW(m_temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : ::GetLastError();
  }, waiting);
  if (!replaced) {
    ::DeleteFileW(m_temp.c_str());
    return replaced;
  }
  closeFolder();
  // Windows keeps only the read-only attribute of a mode: set when the owner-write bit is clear.
  if ((mode & 0200) == 0 && !::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY)) {
    Error e = lastError("chmod", m_destination);
    return fail(Error(e.text(), ErrorKind::Invalid));
  }
  return {};
}

bool FileWriter::isLeftover(const std::filesystem::path& name) {
  const std::wstring n = name.filename().wstring();
  return n.starts_with(L'.') && n.find(kTempMark) != std::wstring::npos;
}

}  // namespace orvo::platform
