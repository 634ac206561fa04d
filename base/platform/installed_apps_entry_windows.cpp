/*
 * Brings the version and size in the installed apps entry up to date after checking that the entry
 * belongs to the given folder. The key is opened, its InstallLocation is compared with the folder,
 * and only then are the two values written. A missing entry or another folder gives false, a
 * failing registry call an error. If the second write fails, the new version stays.
 */
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "base/path_text.h"
#include "base/platform/installed_apps_entry.h"
#include "base/platform/text_windows.h"

namespace orvo::platform {
namespace fs = std::filesystem;

namespace {

// Closes the registry key on every way out of a function. out is meant for one open call, as a
// second would overwrite a key still open.
class Key {
 public:
  ~Key() {
    if (m_key) ::RegCloseKey(m_key);
  }
  HKEY* out() { return &m_key; }
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// Registry functions return their error as the status, so GetLastError is not asked.
Error registryError(const std::string& what, LONG status) {
  return Error(what + " the installed apps entry: Windows error " + std::to_string(status), ErrorKind::Io);
}

// A folder as Windows compares them: full, without a closing backslash, case folded.
std::wstring comparable(const fs::path& folder) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(folder, ec);
  // If links cannot be resolved, the absolute path still allows a comparison.
  if (ec) full = fs::absolute(folder, ec);
  std::wstring text = full.lexically_normal().wstring();
  // "C:/Games/App/" ends up as "c:\games\app"; the limit of 3 below keeps the backslash of a root
  // such as "C:\".
  std::replace(text.begin(), text.end(), L'/', L'\\');
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// What the folder's files take, in KiB, entering no junction or link.
DWORD sizeKib(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const DWORD attributes = ::GetFileAttributesW(it->path().wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // What lies behind a junction is not part of this folder, and could even lead back into it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) bytes += it->file_size(size_ec);
  }
  // Rounded up, so 1 byte counts as 1 KiB and 1025 bytes as 2, and capped at what a DWORD holds.
  return static_cast<DWORD>(std::min<std::uintmax_t>((bytes + 1023) / 1024, 0xFFFFFFFFu));
}

}  // namespace

Result<bool> refreshInstalledAppsEntry(const fs::path& folder, std::string_view version) {
  Key key;
  const std::wstring name(kInstalledAppsKey);
  LONG status = ::RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return fail(registryError("open", status));

  wchar_t location[32768];
  // One character is held back for the NUL set below, as a registry string may be stored without
  // one.
  DWORD type = 0, size = sizeof(location) - sizeof(wchar_t);
  status = ::RegQueryValueExW(key.get(), L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(location), &size);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return fail(registryError("read", status));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  location[size / sizeof(wchar_t)] = L'\0';
  if (comparable(fs::path(std::wstring(location))) != comparable(folder)) return false;

  const std::wstring wide = toWide(version);
  // The size is in bytes and includes the NUL: "1.2.3" takes (5 + 1) * 2 = 12.
  status = ::RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return fail(registryError("write", status));
  const DWORD kib = sizeKib(folder);
  status = ::RegSetValueExW(key.get(), L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kib), sizeof(kib));
  if (status != ERROR_SUCCESS) return fail(registryError("write", status));
  return true;
}

}  // namespace orvo::platform
