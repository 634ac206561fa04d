#pragma once

#include <string>
#include <string_view>

namespace orvo::build {

// The build's architecture name, as the pages are told it.
inline constexpr std::string_view kArchName = "amd64";
// The operating system tag of the build's target, as the update service is told it.
inline constexpr std::string_view kOsTag = ORVO_OS_TAG;

// The launcher's version: `built`, or "dev" when that is empty.
[[nodiscard]] inline std::string launcherVersion(std::string_view built) {
  return built.empty() ? std::string("dev") : std::string(built);
}

// The architecture tag for the update service: "amd64" becomes "x86_64"; others stay as they are.
[[nodiscard]] inline std::string serviceArchTag(std::string_view arch_name) {
  return arch_name == "amd64" ? std::string("x86_64") : std::string(arch_name);
}

}  // namespace orvo::build
