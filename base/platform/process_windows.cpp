/*
 * Starts a program on Windows with CreateProcessW, its output on two anonymous pipes, and wraps
 * the process handle and the pipes' read ends in a WindowsChild that closes them. Blocked reads
 * are ended by a shared flag together with CancelIoEx, so no extra pipe is needed. Processor
 * counting and the elevation check serve the same interface.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path_text.h"
#include "base/platform/process.h"

namespace orvo::platform {

unsigned usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    // Each step clears the lowest set bit, so the loop runs once per processor: 1011 becomes 1010,
    // 1000, then 0, which counts 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Takes the calling thread's last error, so call it before another Windows call can replace that
// code.
Error lastError(const std::string& what) {
  return Error(what + ": Windows error " + std::to_string(::GetLastError()), ErrorKind::Io);
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(HANDLE process, HANDLE out, HANDLE err) : m_process(process), m_pipes{out, err} {}
  ~WindowsChild() override {
    closeStreams();
    ::CloseHandle(m_process);
  }

  Result<std::size_t> read(Stream stream, char* buffer, std::size_t size) override {
    HANDLE h = m_pipes[stream == Stream::Out ? 0 : 1];
    if (h == nullptr || m_cut) return std::size_t{0};
    DWORD n = 0;
    if (!::ReadFile(h, buffer, static_cast<DWORD>(size), &n, nullptr)) {
      DWORD e = ::GetLastError();
      // A broken pipe means that every write end is closed, the normal end of the output. An
      // aborted read, or any failure after the cut-off, counts as an end too.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED || m_cut) return std::size_t{0};
      return fail(lastError("read"));
    }
    return static_cast<std::size_t>(n);
  }

  Result<ExitStatus> wait() override {
    if (::WaitForSingleObject(m_process, INFINITE) != WAIT_OBJECT_0) return fail(lastError("wait"));
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_process, &code)) return fail(lastError("exit code"));
    // There are no signals here, so exited is always true. A crash shows only in the code:
    // 0xC0000005 arrives as -1073741819, because long has 32 bits on Windows.
    return ExitStatus{true, static_cast<long>(code)};
  }

  void cutOffStreams() override {
    // The flag goes up before the cancelling, so that a read woken by it, or begun later, finds it
    // set.
    m_cut = true;
    for (HANDLE h : m_pipes) {
      if (h) ::CancelIoEx(h, nullptr);
    }
  }

  void closeStreams() override {
    // The lock covers only concurrent closers. read uses the handles without it, so reads must
    // have ended before this is called.
    std::lock_guard lock(m_mutex);
    for (HANDLE& h : m_pipes) {
      if (h) ::CloseHandle(h);
      h = nullptr;
    }
  }

 private:
  HANDLE m_process;
  HANDLE m_pipes[2];
  std::atomic<bool> m_cut{false};
  std::mutex m_mutex;
};

}  // namespace

std::string signalName(long signal) { return "signal " + std::to_string(signal); }

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& executable,
                                                          const std::filesystem::path& working_dir,
                                                          SpawnStep* failed_step) {
  SpawnStep ignored;
  SpawnStep& step = failed_step ? *failed_step : ignored;
  // Whatever the system's long-path setting, Windows starts a program only from a folder of up to
  // 258 characters, and only a program whose own path is shorter than 260.
  constexpr std::size_t kLongestFolder = MAX_PATH - 2;
  const std::size_t folder_length = working_dir.wstring().size();
  // A folder of 258 characters passes and one of 259 does not; a program path of 259 passes and
  // one of 260 does not. Nothing is open yet, so there is nothing to release.
  if (folder_length > kLongestFolder || executable.wstring().size() >= MAX_PATH) {
    step = SpawnStep::Start;
    return fail("cannot start " + pathText(executable) + " from a folder of " + std::to_string(folder_length) +
                    " characters: Windows starts programs only from folders of up to " +
                    std::to_string(kLongestFolder) + " characters, and only programs whose path is shorter than " +
                    std::to_string(MAX_PATH) + "; move the game folder to a shorter path",
                ErrorKind::Invalid);
  }
  // Makes both ends of each pipe inheritable. The read ends lose that again below, since only the
  // launcher uses them.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  step = SpawnStep::StdoutPipe;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return fail(lastError("pipe"));
  step = SpawnStep::StderrPipe;
  if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ::CloseHandle(out_read);
    ::CloseHandle(out_write);
    return fail(lastError("pipe"));
  }
  step = SpawnStep::Start;
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  // Only these three handles reach the game, whatever else the launcher has open.
  HANDLE handles[] = {null_in, out_write, err_write};
  // The first call has no list to fill and only reports the bytes needed. The storage must then
  // outlive the list, up to its deletion after the start.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list_storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);
  STARTUPINFOEXW info{};
  // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT
  // below; the handle list is read only then.
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null_in;
  info.StartupInfo.hStdOutput = out_write;
  info.StartupInfo.hStdError = err_write;
  info.lpAttributeList = list;
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into this buffer,
  // so it cannot be a constant string.
  std::wstring command = L"\"" + executable.wstring() + L"\"";
  PROCESS_INFORMATION process{};
  BOOL ok = ::CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                             working_dir.c_str(), &info.StartupInfo, &process);
  // The error is captured before the clean-up calls, which could overwrite it. The write ends are
  // closed whether or not the start worked: while the launcher held one, a read would never meet
  // the broken pipe that marks the end.
  Error e = ok ? Error() : lastError("start " + pathText(executable));
  ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ::CloseHandle(null_in);
  if (!ok) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    return fail(e);
  }
  ::CloseHandle(process.hThread);
  return std::unique_ptr<ChildProcess>(new WindowsChild(process.hProcess, out_read, err_read));
}

bool runningElevated() {
  HANDLE token = nullptr;
  // When the token cannot be opened or queried, the answer is false, as for a process that is not
  // elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  ::CloseHandle(token);
  return elevated;
}

}  // namespace orvo::platform
