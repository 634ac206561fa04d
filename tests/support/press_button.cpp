// Answers a Windows message box as a player would, for tests that drive whole programs under
// Wine: waits (60 s at most) for the dialog with the given title and presses one of its buttons.
//   press_button "<title>" yes|no|ok|cancel|retry
// Exit status 0 once pressed, 1 when no such dialog appeared.

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring button = argv[2];
  const int id = button == L"yes" ? IDYES : button == L"no" ? IDNO : button == L"cancel" ? IDCANCEL
               : button == L"retry" ? IDRETRY : IDOK;
  for (int waited = 0; waited < 600; ++waited) {
    if (HWND dialog = ::FindWindowW(L"#32770", argv[1])) {
      ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
      return 0;
    }
    ::Sleep(100);
  }
  return 1;
}
