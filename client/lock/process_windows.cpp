#include <windows.h>

#include "client/lock/process.h"

namespace orvo::lock {
namespace {

constexpr DWORD kAccessRights = 0x100411;  // QUERY_INFORMATION | VM_READ | TERMINATE | SYNCHRONIZE
constexpr DWORD kStillActive = 259;

// The four kernel32 calls, looked up by name on first use.
struct Kernel32 {
  using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
  using GetExitCodeProcessFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
  using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
  using GetTickCount64Fn = ULONGLONG(WINAPI*)();

  OpenProcessFn open_process;
  GetExitCodeProcessFn get_exit_code_process;
  CloseHandleFn close_handle;
  GetTickCount64Fn get_tick_count64;

  // GetProcAddress gives a generic function pointer; going through void (*)() tells the compiler
  // that the cast to the real signature is meant.
  template <typename Fn>
  static Fn lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
  }

  static const Kernel32& get() {
    static const Kernel32 k = [] {
      HMODULE m = ::GetModuleHandleW(L"kernel32.dll");
      return Kernel32{
          lookup<OpenProcessFn>(m, "OpenProcess"),
          lookup<GetExitCodeProcessFn>(m, "GetExitCodeProcess"),
          lookup<CloseHandleFn>(m, "CloseHandle"),
          lookup<GetTickCount64Fn>(m, "GetTickCount64"),
      };
    }();
    return k;
  }
};

}  // namespace

bool isProcessRunning(std::int64_t pid) {
  if (pid < 0 || pid > 0xFFFFFFFFll) return false;
  const Kernel32& k = Kernel32::get();
  HANDLE h = k.open_process(kAccessRights, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  bool running = !k.get_exit_code_process(h, &code) || code == kStillActive;
  k.close_handle(h);
  return running;
}

std::int64_t uptimeSeconds() {
  return static_cast<std::int64_t>(Kernel32::get().get_tick_count64() / 1000);
}

std::int64_t currentPid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

}  // namespace orvo::lock
