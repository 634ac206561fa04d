// A stand-in for the game, started by the supervisor with no arguments: what it does comes from
// the environment it inherits. ORVO_TEST_GAME_MODE: lines (default), linger, flood, sleep.
// ORVO_TEST_GAME_EXIT: its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

int main() {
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
    if (fork() == 0) {
      sleep(60);
      _exit(0);
    }
  } else if (mode == "flood") {
    const std::string line = std::string(1000, 'f') + "\n";
    for (int i = 0; i < 20 * 1024; ++i) std::fwrite(line.data(), 1, line.size(), stdout);
    std::puts("last line");
  } else if (mode == "sleep") {
    std::puts("running");
    std::fflush(stdout);
    usleep(800 * 1000);
  }
  return code;
}
