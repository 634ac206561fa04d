#include <windows.h>

#include <random>

#include "base/path_text.h"
#include "client/platform/file_writer.h"

namespace orvo::platform {
namespace {

constexpr std::wstring_view kTempMark = L".orvo-partial-";

Error lastError(const std::string& what, const std::filesystem::path& path) {
  return Error(what + " " + pathText(path) + ": Windows error " + std::to_string(::GetLastError()),
               ErrorKind::Io);
}

}  // namespace

Result<FileWriter> FileWriter::create(const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return fail("mkdir " + pathText(destination.parent_path()) + ": " + ec.message(), ErrorKind::Io);
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path temp = destination.parent_path() /
                                 (L"." + destination.filename().wstring() + std::wstring(kTempMark) +
                                  std::to_wstring(random()));
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return FileWriter(destination, temp, reinterpret_cast<intptr_t>(h));
    if (::GetLastError() != ERROR_FILE_EXISTS) return fail(lastError("open", destination));
  }
  return fail("open " + pathText(destination) + ": no free temporary name", ErrorKind::Io);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : m_destination(std::move(other.m_destination)), m_temp(std::move(other.m_temp)),
      m_handle(other.m_handle) {
  other.m_handle = -1;
}

FileWriter::~FileWriter() { abort(); }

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

Result<void> FileWriter::commit(std::uint32_t mode) {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  if (!::FlushFileBuffers(h)) return fail(lastError("sync", m_destination));
  ::CloseHandle(h);
  m_handle = -1;
  // The launcher owns the files it installed: a read-only one is made writable to be replaced.
  DWORD old = ::GetFileAttributesW(m_destination.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(m_destination.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!::MoveFileExW(m_temp.c_str(), m_destination.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = lastError("rename", m_destination);
    ::DeleteFileW(m_temp.c_str());
    return fail(e);
  }
  // Windows keeps only the read-only attribute of a mode: set when the owner-write bit is clear.
  if ((mode & 0200) == 0 &&
      !::SetFileAttributesW(m_destination.c_str(), FILE_ATTRIBUTE_READONLY)) {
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
