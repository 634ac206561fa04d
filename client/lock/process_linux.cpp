#include <cerrno>
#include <climits>
#include <ctime>

#include <signal.h>
#include <unistd.h>

#include "client/lock/process.h"

namespace orvo::lock {

bool isProcessRunning(std::int64_t pid) {
  // 0 and negative numbers name process groups to kill(); they are never a launcher.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to someone else
}

std::int64_t uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t currentPid() { return ::getpid(); }

}  // namespace orvo::lock
