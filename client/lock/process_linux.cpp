#include <cerrno>
#include <climits>
#include <ctime>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "client/lock/process.h"

namespace orvo::lock {

bool isProcessRunning(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  // /proc shows every process, also those of other users that this one may not signal.
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::int64_t uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t currentPid() { return ::getpid(); }

}  // namespace orvo::lock
