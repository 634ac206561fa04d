/*
 * Starts programs through CreateProcessW, either directly with each argument quoted, or by way of
 * cmd for the update helper. Both ways meet in start, which returns a StartedProgram that owns the
 * process handle. running polls that handle, and the destructor closes it, which leaves the
 * program itself running.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "base/path_text.h"
#include "base/platform/handoff.h"
#include "base/platform/text_windows.h"

namespace orvo::platform {
namespace {

// This process's environment block with `env` added or replacing (names compare without case).
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
  // Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  std::wstring block;
  for (const auto& [name, value] : env) block += toWide(name) + L"=" + toWide(value) + L'\0';
  wchar_t* current = ::GetEnvironmentStringsW();
  for (const wchar_t* p = current; p && *p; p += std::wcslen(p) + 1) {
    const std::wstring_view entry(p);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& pair) {
      const std::wstring prefix = toWide(pair.first) + L"=";
      // The length is checked first, since the comparison reads prefix.size() characters of the
      // entry.
      return entry.size() >= prefix.size() &&
             ::CompareStringOrdinal(entry.data(), static_cast<int>(prefix.size()), prefix.data(),
                                    static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
    });
    if (!replaced) block.append(entry) += L'\0';
  }
  if (current) ::FreeEnvironmentStringsW(current);
  return block + L'\0';
}

// The command line is taken by value because CreateProcessW may write into it. With an empty
// application, Windows takes the program from the command line's first word.
Result<StartedProgram> start(const std::wstring& application, std::wstring command_line,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Left empty when nothing is added; the null pointer passed then makes the child inherit this
  // environment.
  std::wstring block = env.empty() ? std::wstring() : environmentBlock(env);
  STARTUPINFOW info{sizeof info};
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr,
                        nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                        block.empty() ? nullptr : block.data(), nullptr, &info,
                        &process)) {
    return fail("CreateProcess: Windows error " + std::to_string(::GetLastError()), ErrorKind::Io);
  }
  ::CloseHandle(process.hThread);
  return StartedProgram(reinterpret_cast<std::intptr_t>(process.hProcess), process.dwProcessId);
}

}  // namespace

Result<void> startHelper(const std::filesystem::path& helper, const std::string& directory_argument,
                         const std::string& process_id) {
  const std::string line =
      "cmd " + cmdCommandLine(handoffArguments(pathText(helper), directory_argument, process_id));
  auto started = start(L"", toWide(line));
  if (!started) return fail(started.error());
  return {};
}

Result<StartedProgram> startDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::string line = quoteWindowsArgument(pathText(program));
  for (const auto& a : args) line += " " + quoteWindowsArgument(a);
  return start(program.wstring(), toWide(line), env);
}

bool StartedProgram::running() {
  // A handle of -1 marks a moved-from object, which owns nothing.
  if (m_ended || m_handle == -1) return false;
  // A zero timeout only looks. Any answer but WAIT_TIMEOUT, a failed wait included, counts as
  // ended.
  m_ended = ::WaitForSingleObject(reinterpret_cast<HANDLE>(m_handle), 0) != WAIT_TIMEOUT;
  return !m_ended;
}

StartedProgram::~StartedProgram() {
  if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

}  // namespace orvo::platform
