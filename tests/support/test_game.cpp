// A stand-in for the game, started by the supervisor with no arguments: what it does comes from
// the environment it inherits. ORVO_TEST_GAME_MODE: lines (default), linger, flood, longline,
// wait.
// ORVO_TEST_GAME_EXIT: its exit code, "kill" to end by a signal (Linux), or "crash" to crash (by
// SIGSEGV; on Windows by a write through a null pointer, the access violation 0xC0000005).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#ifndef _WIN32
// A crash ends the game by its signal, as a game's would, not by the address sanitizer's report
// (under which the checked builds run it).
extern "C" const char* __asan_default_options() {
  return "handle_segv=0";
}
#endif

namespace {

// Something that keeps the game's output open for a minute after the game itself has ended.
void startLingeringHelper() {
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"ORVO_TEST_GAME_MODE", L"hold");
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  if (::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
#else
  if (fork() == 0) {
    sleep(60);
    _exit(0);
  }
#endif
}

}  // namespace

int main() {
#ifdef _WIN32
  // The bytes as written, as a game's own output would be: no line feeds turned into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const char* mode_env = std::getenv("ORVO_TEST_GAME_MODE");
  const std::string mode = mode_env ? mode_env : "lines";
  const int code = std::getenv("ORVO_TEST_GAME_EXIT") ? std::atoi(std::getenv("ORVO_TEST_GAME_EXIT")) : 0;
  if (mode == "lines") {
    std::fputs("a\n", stdout);
    std::fflush(stdout);
    std::fputs("err line\r\n", stderr);
    std::fputs(("long " + std::string(100000, 'x') + "\n").c_str(), stdout);
    std::fputs("bad \xff\xfe bytes <tag> & \"q\"\n", stdout);
    std::fputs("b", stdout);  // no line feed: dropped
  } else if (mode == "linger") {
    std::puts("starting a helper that keeps the output open");
    std::fflush(stdout);
    startLingeringHelper();
  } else if (mode == "hold") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } else if (mode == "flood") {
    const std::string line = std::string(1000, 'f') + "\n";
    for (int i = 0; i < 20 * 1024; ++i) std::fwrite(line.data(), 1, line.size(), stdout);
    std::puts("last line");
  } else if (mode == "longline") {
    // 3 MiB without a line break, then a short line
    const std::string block(64 * 1024, 'L');
    for (int i = 0; i < 48; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    std::fputs("\nlast\n", stdout);
  } else if (mode == "wait") {
    // Runs until the file that ORVO_TEST_GAME_RELEASE names exists (a minute at most).
    std::puts("running");
    std::fflush(stdout);
    const char* release = std::getenv("ORVO_TEST_GAME_RELEASE");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (release && !std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
#ifndef _WIN32
  if (const char* how = std::getenv("ORVO_TEST_GAME_EXIT"); how && std::strcmp(how, "kill") == 0) {
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
  }
#endif
  if (const char* how = std::getenv("ORVO_TEST_GAME_EXIT"); how && std::strcmp(how, "crash") == 0) {
    std::fflush(nullptr);
#ifdef _WIN32
    // Ends with the exception's code, as Windows ends a game that handles none, without the
    // debugger Wine would start.
    ::SetUnhandledExceptionFilter(
        [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    *static_cast<volatile int*>(nullptr) = 1;
#else
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
  }
  return code;
}
