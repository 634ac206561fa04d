/*
 * Starts, watches and ends child processes for tests through the Win32 API. runProcess joins the
 * arguments into one quoted command line, builds an environment block and lets two threads collect
 * the output while it waits for the end or the timeout. IdleProcess and StartedProcess own a
 * process handle beside the number: they wait on and terminate through the handle, and close it
 * once. holdFile runs a helper through runProcess on another thread and learns from a marker file
 * when it may return.
 */
#include <windows.h>

#include <cwctype>
#include <cwchar>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/handoff.h"
#include "base/platform/text_windows.h"
#include "tests/support/process.h"

namespace orvo::test {
namespace {

using platform::fromWide;
using platform::toWide;

// Builds the block that CreateProcessW takes: this process's variables, less unset_env, with
// options.env on top, as "name=value" entries that each end in a null.
std::wstring environmentBlock(const RunOptions& options) {
  std::map<std::wstring, std::wstring> env;  // names compare as Windows compares them: upper case
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* p = current; *p; p += std::wcslen(p) + 1) {
    const std::wstring entry(p);
    // The search starts at 1 because Windows keeps entries whose names begin with '=', such as
    // "=C:=C:\work"; that one splits into "=C:" and "C:\work".
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(current);
  // The map tells "Path" from "PATH" while Windows does not, so names are removed by a comparison
  // that ignores case. Without it, setting PATH could leave an inherited Path beside it in the
  // block.
  auto erase = [&](const std::wstring& name) {
    for (auto it = env.begin(); it != env.end();) {
      it = ::CompareStringOrdinal(it->first.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL
               ? env.erase(it)
               : std::next(it);
    }
  };
  for (const auto& name : options.unset_env) erase(toWide(name));
  for (const auto& [k, v] : options.env) {
    erase(toWide(k));
    env[toWide(k)] = toWide(v);
  }
  std::wstring block;
  for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
  // One more null after the last entry's own marks the end of the block.
  return block + L'\0';
}

// Reads until the pipe breaks, which happens once the last write handle is closed. The parent must
// therefore close its own copies of the write ends, or the reader would never finish.
void drain(HANDLE pipe, std::string& sink) {
  char buf[8192];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

ProcessResult runProcess(const RunOptions& options) {
  // Makes the pipe handles inheritable, as the child's ends must be; the two read ends are taken
  // out of inheritance again below.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) || !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("pipe failed");
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  // Windows passes a single string rather than a list, so each argument is quoted for the child to
  // split it back into the same pieces. The program's path also goes separately, unquoted, as the
  // application name.
  std::wstring command;
  for (const auto& a : options.args) {
    command += (command.empty() ? L"" : L" ") + toWide(platform::quoteWindowsArgument(a));
  }
  std::wstring env = environmentBlock(options);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = null_in;
  info.hStdOutput = out_write;
  info.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const std::wstring program = toWide(options.args.at(0));
  const BOOL ok = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr,
                                   &info, &process);
  // Taken at once, because the CloseHandle calls below may replace the last error.
  const DWORD start_error = ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ::CloseHandle(null_in);
  if (!ok) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    throw std::runtime_error("spawn " + options.args.at(0) + " failed: Windows error " +
                             std::to_string(start_error));
  }
  ::CloseHandle(process.hThread);
  ProcessResult result;
  // One thread for each pipe keeps the child from stalling on a full buffer while this thread
  // waits for it.
  std::thread out_reader([&] { drain(out_read, result.out); });
  std::thread err_reader([&] { drain(err_read, result.err); });
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count();
  bool killed = false;
  // The exit code 137 equals the 128 + 9 that stands for SIGKILL on Linux, so a timeout looks the
  // same on both platforms.
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_ms)) == WAIT_TIMEOUT) {
    ::TerminateProcess(process.hProcess, 137);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    killed = true;
  }
  // The readers write into result, so both must be done before the timeout note is appended and
  // result is returned.
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  result.exit_code = static_cast<int>(code);
  if (killed) result.err += "\n[killed after timeout]";
  return result;
}

void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // Both the process block (for children) and the C runtime's copy (for getenv) change.
  ::SetEnvironmentVariableW(toWide(name).c_str(), value ? toWide(*value).c_str() : nullptr);
  ::_wputenv_s(toWide(name).c_str(), value ? toWide(*value).c_str() : L"");
}

std::int64_t currentProcessId() { return ::GetCurrentProcessId(); }

namespace {

// Starts cmd.exe with `arguments`. Under load, Wine now and then fails a start that works a moment
// later: a few tries before giving up, the last error named.
PROCESS_INFORMATION startCmd(const wchar_t* arguments, DWORD flags) {
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt, since CreateProcessW may write into the command line it is
    // given.
    std::wstring command = std::wstring(L"cmd.exe") + arguments;
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &info, &process)) {
      return process;
    }
    const DWORD error = ::GetLastError();
    // Five attempts with 200 ms between them add at most 800 ms of sleep before the throw.
    if (attempt == 5) throw std::runtime_error("cannot start cmd.exe: Windows error " + std::to_string(error));
    ::Sleep(200);
  }
}

}  // namespace

std::int64_t endedProcessId() {
  PROCESS_INFORMATION process = startCmd(L" /c exit 0", CREATE_NO_WINDOW);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return process.dwProcessId;
}

std::string programName(const std::string& stem) { return stem + ".exe"; }

bool underWine() {
  // Wine's ntdll exports this function and Microsoft's does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

IdleProcess::IdleProcess() {
  // A process that never gets to run a single instruction until it is ended.
  PROCESS_INFORMATION process = startCmd(L"", CREATE_SUSPENDED | CREATE_NO_WINDOW);
  ::CloseHandle(process.hThread);
  m_id = process.dwProcessId;
  // The open handle also keeps Windows from giving the number to another process, so id() stays
  // true until the destructor closes it.
  m_handle = reinterpret_cast<std::intptr_t>(process.hProcess);
}

IdleProcess::~IdleProcess() {
  HANDLE process = reinterpret_cast<HANDLE>(m_handle);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

StartedProcess::StartedProcess(const std::vector<std::string>& args) {
  std::wstring command;
  for (const auto& a : args) command += (command.empty() ? L"" : L" ") + toWide(platform::quoteWindowsArgument(a));
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION process{};
  const std::wstring program = toWide(args.at(0));
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &info, &process)) {
    throw std::runtime_error("spawn " + args.at(0) + " failed: Windows error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  m_id = process.dwProcessId;
  m_handle = reinterpret_cast<std::intptr_t>(process.hProcess);
}

StartedProcess::~StartedProcess() { kill(); }

bool StartedProcess::kill() {
  if (m_reaped) return false;
  // The handle is closed below, so a later call, the destructor's included, must return before
  // touching it.
  m_reaped = true;
  HANDLE process = reinterpret_cast<HANDLE>(m_handle);
  // A wait of 0 ms only asks: WAIT_TIMEOUT means that the process still runs.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (running) {
    ::TerminateProcess(process, 137);
    ::WaitForSingleObject(process, INFINITE);
  }
  ::CloseHandle(process);
  return running;
}

std::filesystem::perms shownMode(const std::filesystem::path& file, unsigned mode) {
  std::wstring extension = file.extension().wstring();
  for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  const bool program = extension == L".exe" || extension == L".bat" || extension == L".cmd" ||
                       extension == L".com";
  // Only the owner's write bit counts: 0600 shows as 0666 and 0555 as 0444. A program adds 0111,
  // so "setup.exe" with 0755 shows as 0777.
  unsigned shown = (mode & 0200) ? 0666 : 0444;
  if (program) shown |= 0111;
  return std::filesystem::perms(shown);
}

std::future<ProcessResult> holdFile(const std::string& holder, const std::filesystem::path& file, int ms) {
  const std::filesystem::path marker = file.wstring() + L".held";
  std::error_code ec;
  // A marker left by an earlier run would make the wait below end before the file is held.
  std::filesystem::remove(marker, ec);
  // The captures are copies because the task goes on after this function has returned.
  auto held = std::async(std::launch::async, [holder, file, ms] {
    return runProcess({.args = {holder, fromWide(file.wstring()), std::to_string(ms)}, .timeout = std::chrono::seconds(90)});
  });
  // Waits for the marker for about 10 s at most (200 times 50 ms).
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the holder did not start";
  // The holder may not have closed the marker yet when it is first seen.
  for (int i = 0; i < 200 && !std::filesystem::remove(marker, ec) && ec; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A future from std::async blocks in its destructor, so a caller that drops it waits there for
  // the holder to end.
  return held;
}

}  // namespace orvo::test
