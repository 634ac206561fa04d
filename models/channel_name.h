#pragma once

// A release channel's name, as the launcher's settings, its requests and the service's channels
// and key scopes all write it.

#include <string_view>

namespace orvo::models {

// 1 to 32 letters, digits, "-" and "_".
[[nodiscard]] bool isChannelName(std::string_view name);

}  // namespace orvo::models
