/*
 * Starts programs detached from the launcher's console and does not wait for them. Both entry
 * points build a single command line, widen it and pass it to start; the helper runs through cmd,
 * any other program directly.
 */
#include <windows.h>

#include "client/platform/handoff.h"

namespace orvo::platform {
namespace {

std::wstring widen(const std::string& s) {
  // The first call only measures. With an explicit length no terminator is counted: "abc" gives 3.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The command line is taken by value because CreateProcessW may write into its buffer.
Result<void> start(const std::wstring& application, std::wstring command_line) {
  STARTUPINFOW info{sizeof info};
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr,
                        nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &info,
                        &process)) {
    return fail("CreateProcess: Windows error " + std::to_string(::GetLastError()), ErrorKind::Io);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace

Result<void> startHelper(const std::filesystem::path& helper, const std::string& directory_argument,
                         const std::string& process_id) {
  const std::string line =
      "cmd " + cmdCommandLine(handoffArguments(helper.string(), directory_argument, process_id));
  // With no application named, Windows finds cmd from the line's first word.
  return start(L"", widen(line));
}

Result<void> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(program.string());
  for (const auto& a : args) line += " " + quoteWindowsArgument(a);
  return start(program.wstring(), widen(line));
}

}  // namespace orvo::platform
