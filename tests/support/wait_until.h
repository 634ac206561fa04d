#pragma once

#include <chrono>
#include <thread>

namespace orvo::test {

// Whether `check` came true within `limit`, asked every 20 ms: for a state another process
// reaches in its own time.
template <class Check>
bool waitUntil(Check check, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvo::test
