// Holds a file open as a scanner or another program would, without letting it be replaced or
// deleted, for a number of milliseconds: hold_file FILE MILLISECONDS. Writes FILE.held once the
// file is open.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HANDLE h = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  const std::wstring marker = std::wstring(argv[1]) + L".held";
  HANDLE m = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m != INVALID_HANDLE_VALUE) ::CloseHandle(m);
  ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  ::CloseHandle(h);
  return 0;
}
