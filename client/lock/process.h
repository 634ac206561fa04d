#pragma once

#include <cstdint>

namespace orvo::lock {

// True when a process with this number exists, even one of another user that this process may
// not signal or open. Never fails: anything unknown counts as not running.
[[nodiscard]] bool isProcessRunning(std::int64_t pid);

// Whole seconds since the system started.
[[nodiscard]] std::int64_t uptimeSeconds();

// This process's number.
[[nodiscard]] std::int64_t currentPid();

}  // namespace orvo::lock
