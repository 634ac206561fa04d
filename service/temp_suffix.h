#pragma once

// The name a file is written under beside its place, before a rename puts it there.

#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

namespace orvo::service {

// ".tmp-<pid>-<counter>-<random>": picked by no other writer, in this process, another one or on
// another machine over the shared folder. The clean-up takes "incoming" followed by it for a
// write that was cut off.
inline std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::random_device{}());
}

}  // namespace orvo::service
