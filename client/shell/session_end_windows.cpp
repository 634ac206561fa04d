/*
 * Runs the stored callback once when Windows ends the session or the console goes away. Console
 * events arrive through a control handler and session messages through a hidden window on a
 * detached thread; both lead to endOnce, which returns only after the callback has finished.
 */
#include <windows.h>

#include <mutex>
#include <thread>

#include "base/logging/log.h"
#include "client/shell/session_end.h"

namespace orvo::shell {
namespace {

std::function<void()>* g_end = nullptr;
std::once_flag g_ended;

void endOnce(const char* why) {
  // A second event that comes while the callback runs waits here, so its handler does not answer
  // Windows before the shutdown is over.
  std::call_once(g_ended, [why] {
    log::info("The session is ending; shutting down").str("reason", why);
    (*g_end)();
  });
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: endOnce("console interrupt"); return TRUE;
    case CTRL_CLOSE_EVENT: endOnce("console closed"); return TRUE;
    case CTRL_LOGOFF_EVENT: endOnce("log-off"); return TRUE;
    case CTRL_SHUTDOWN_EVENT: endOnce("shut-down"); return TRUE;
    default: return FALSE;
  }
}

// A window program learns of log-off and shut-down only through a top-level window's messages.
LRESULT CALLBACK sessionWindow(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    // wparam is zero when the session end was called off after the query, and then the launcher
    // keeps running.
    if (wparam) endOnce((lparam & ENDSESSION_LOGOFF) ? "log-off" : "shut-down");
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void onSessionEnd(std::function<void()> end) {
  // Set before the handler and the window exist, as endOnce calls through it.
  g_end = new std::function<void()>(std::move(end));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread([] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = sessionWindow;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kSessionWindowClass;
    if (!::RegisterClassW(&window_class)) return;
    // Never shown: a hidden top-level window still receives the session broadcasts.
    HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }).detach();
}

}  // namespace orvo::shell
