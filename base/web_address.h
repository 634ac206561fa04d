#pragma once

#include <string_view>

namespace orvo {

// Whether `url` is an http:// or https:// address, as every content host must be.
[[nodiscard]] inline bool isWebAddress(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace orvo
