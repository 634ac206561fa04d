// Windows: the browser process with its own window, the default browser through the shell, and
// Windows' own message box and folder dialog.

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/path_text.h"
#include "base/logging/log.h"
#include "base/platform/files.h"
#include "base/platform/handoff.h"
#include "base/platform/text_windows.h"
#include "client/shell/browser_choice.h"
#include "client/shell/browser_window.h"

namespace orvo::shell {
namespace {

using platform::fromWide;
using platform::toWide;

// The default argument is evaluated at each call, so it picks up the calling thread's last error.
// COM callers pass their HRESULT instead, because COM reports failure through the return value; it
// is printed as an unsigned decimal.
std::string windowsError(const char* what, DWORD code = ::GetLastError()) {
  return std::string(what) + ": Windows error " + std::to_string(code);
}

// The visible top-level windows of a process: the browser's own window among them.
std::vector<HWND> windowsOf(DWORD pid, bool visible_only) {
  // The callback is a plain function pointer and cannot capture, so the arguments and the result
  // list travel through its LPARAM. EnumWindows returns only after the last callback, so a local
  // object is enough.
  struct Search {
    DWORD pid;
    // False includes hidden windows too, which close needs so that it can reach a browser that was
    // hidden before.
    bool visible_only;
    std::vector<HWND> found;
  } search{pid, visible_only, {}};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        // Owned windows, such as dialogs, are left out so that messages go to main windows.
        // Returning TRUE continues the enumeration; FALSE would stop it at the first mismatch.
        if (owner != s->pid || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
        if (s->visible_only && !::IsWindowVisible(window)) return TRUE;
        // Untitled windows are taken for helpers and not for the browser's own window.
        if (::GetWindowTextLengthW(window) == 0) return TRUE;
        s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Owns the process handle from construction to destruction. The mutex guards m_ended and m_hidden,
// and waitForEnd wakes a waiting close through the condition variable.
class WindowsBrowserProcess final : public BrowserProcess {
 public:
  WindowsBrowserProcess(HANDLE process, DWORD pid) : m_process(process), m_pid(pid) {}
  ~WindowsBrowserProcess() override { ::CloseHandle(m_process); }

  End waitForEnd() override {
    ::WaitForSingleObject(m_process, INFINITE);
    // Starts at 1 so that an exit code that cannot be read does not look like success. A browser
    // ended by close also reports 1, the code given to TerminateProcess.
    DWORD code = 1;
    ::GetExitCodeProcess(m_process, &code);
    {
      std::lock_guard lock(m_mutex);
      m_ended = true;
    }
    m_ended_changed.notify_all();
    return {.status = static_cast<int>(code)};
  }

  void close(std::chrono::milliseconds patience) override {
    std::unique_lock lock(m_mutex);
    if (m_ended) return;
    // Posting returns at once, so a hung browser cannot block this loop; the patience below limits
    // the wait instead.
    for (HWND window : windowsOf(m_pid, false)) ::PostMessageW(window, WM_CLOSE, 0, 0);
    // The mutex is released during the wait, which lets waitForEnd record the end. A true result
    // means the browser closed by itself and nothing has to be forced.
    if (m_ended_changed.wait_for(lock, patience, [this] { return m_ended; })) return;
    log::warn("The browser did not close; ending it");
    // The handle is still open: the number cannot belong to another process yet.
    ::TerminateProcess(m_process, 1);
  }

  void hide() override {
    std::lock_guard lock(m_mutex);
    // Remembers just the windows that were visible, so that show does not reveal ones the browser
    // itself keeps hidden.
    m_hidden = windowsOf(m_pid, true);
    for (HWND window : m_hidden) ::ShowWindow(window, SW_HIDE);
  }

  void show() override {
    std::lock_guard lock(m_mutex);
    for (HWND window : m_hidden) ::ShowWindow(window, SW_SHOW);
    if (!m_hidden.empty()) ::SetForegroundWindow(m_hidden.front());
    // Once emptied, a further show without a hide changes nothing and does not take the foreground
    // again.
    m_hidden.clear();
  }

  void* dialogOwner() override {
    // Null when the process has no visible, titled window; nativeMessageDialog then makes its box
    // task-modal instead of owned.
    auto windows = windowsOf(m_pid, true);
    return windows.empty() ? nullptr : windows.front();
  }

 private:
  HANDLE m_process;
  DWORD m_pid;
  std::mutex m_mutex;
  std::condition_variable m_ended_changed;
  bool m_ended = false;
  std::vector<HWND> m_hidden;
};

// COM for the calling thread, for as long as one dialog or shell call lasts.
class ComScope {
 public:
  ComScope() : m_result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // S_FALSE, meaning COM was already set up on this thread, also counts as success and needs its
    // own CoUninitialize. A failed call, for example on a thread with another threading model,
    // must not be balanced.
    if (SUCCEEDED(m_result)) ::CoUninitialize();
  }

 private:
  HRESULT m_result;
};

std::optional<std::string> appPath(HKEY root, std::string_view executable) {
  const std::wstring key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + toWide(executable);
  wchar_t value[MAX_PATH * 2];
  // The size is in bytes, not characters: 520 wide characters are 1040 bytes. A longer value makes
  // the read fail and counts as not registered.
  DWORD size = sizeof value;
  // The null value name reads the key's default value, where App Paths keeps the program's full
  // path. RegGetValueW ensures a terminating null, so the buffer can be converted as it is.
  if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return fromWide(value);
}

}  // namespace

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::string& executable,
                                                              const std::vector<std::string>& args) {
  // Windows passes one command line instead of an argument list, so each argument is quoted before
  // joining. The executable comes first because programs expect their own name there.
  std::string line = platform::quoteWindowsArgument(executable);
  for (const auto& a : args) line += " " + platform::quoteWindowsArgument(a);
  // CreateProcessW may write into this buffer, so it must be a modifiable string and not a
  // constant.
  std::wstring command_line = toWide(line);
  const std::wstring application = toWide(executable);
  STARTUPINFOW info{sizeof info};
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &info, &process)) {
    return fail(windowsError(("cannot start " + executable).c_str()));
  }
  ::CloseHandle(process.hThread);
  // The process handle passes to the new object, which closes it; the thread handle is not needed
  // and is closed above.
  return std::make_unique<WindowsBrowserProcess>(process.hProcess, process.dwProcessId);
}

Result<void> openInDefaultBrowser(const std::string& address) {
  // ShellExecuteW may hand the work to shell extensions that need COM on this thread.
  ComScope com;
  const std::wstring wide = toWide(address);
  auto code = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // The returned value is a status in the form of a handle: above 32 is success, so 42 passes
  // while 2, file not found, fails.
  if (code <= 32) return fail("ShellExecute: error " + std::to_string(code));
  return {};
}

bool hasNativeDialogs() { return true; }

Result<std::string> nativeMessageDialog(const MessageDialogOptions& options, void* owner) {
  // Without an owner, MB_TASKMODAL disables this thread's other top-level windows, as an owner
  // window would otherwise be disabled.
  UINT flags = MB_SETFOREGROUND | (owner ? 0 : MB_TASKMODAL);
  switch (options.kind) {
    case DialogKind::Info: flags |= MB_OK | MB_ICONINFORMATION; break;
    case DialogKind::Warning: flags |= MB_OK | MB_ICONWARNING; break;
    case DialogKind::Error: flags |= MB_OK | MB_ICONERROR; break;
    case DialogKind::Question:
      flags |= MB_YESNO | MB_ICONQUESTION;
      // "No" is the second button of MB_YESNO. Any other default_button leaves the first, "Yes",
      // preselected.
      if (options.default_button == "No") flags |= MB_DEFBUTTON2;
      break;
  }
  const int pressed = ::MessageBoxW(static_cast<HWND>(owner), toWide(options.message).c_str(),
                                    toWide(options.title).c_str(), flags);
  switch (pressed) {
    case IDYES: return std::string("Yes");
    case IDNO: return std::string("No");
    case IDOK: return std::string("Ok");
    // Zero means that the box could not be shown, which is an error and not an answer.
    case 0: return fail(windowsError("MessageBox"));
    default: return std::string(options.kind == DialogKind::Question ? "No" : "Ok");
  }
}

// Gives the chosen path, an empty string when the user cancels, or an error when the dialog fails.
// The dialog is released before com leaves scope, while COM is still up.
Result<std::string> nativeFolderDialog(std::string_view title, void* owner) {
  ComScope com;
  IFileOpenDialog* dialog = nullptr;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog));
  if (FAILED(hr)) return fail(windowsError("the folder dialog", static_cast<DWORD>(hr)));
  DWORD flags = 0;
  dialog->GetOptions(&flags);
  // Adds to the options already set instead of replacing them. FOS_FORCEFILESYSTEM limits the
  // choice to items with a real path, which SIGDN_FILESYSPATH below needs.
  dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(toWide(title).c_str());
  hr = dialog->Show(static_cast<HWND>(owner));
  std::string chosen;
  if (SUCCEEDED(hr)) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      wchar_t* path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        // The path is allocated by the shell, so it is copied into a string and then freed with
        // CoTaskMemFree.
        chosen = fromWide(path);
        ::CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  // Cancelling arrives as a failed HRESULT, so it is set apart here and falls through to the empty
  // string.
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    return fail(windowsError("the folder dialog", static_cast<DWORD>(hr)));
  }
  return chosen;
}

BrowserInstallFacts installFacts() {
  return {
      .chosen_by_user = platform::environment("ORVO_BROWSER"),
      .find_on_path = [](std::string_view) { return std::optional<std::string>(); },
      .registered_app_path =
          [](std::string_view executable) {
            // A registration for the current user wins over one for the whole machine.
            if (auto user = appPath(HKEY_CURRENT_USER, executable)) return user;
            return appPath(HKEY_LOCAL_MACHINE, executable);
          },
      .folder = [](std::string_view variable) { return platform::environment(std::string(variable).c_str()); },
      .is_file =
          [](const std::string& path) {
            const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
            return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
          },
  };
}

BrowserSystem thisSystem() { return BrowserSystem::Windows; }

}  // namespace orvo::shell
