/*
 * Compares with ASCII ranges instead of calling isalnum, so the locale has no influence and
 * non-ASCII bytes are refused.
 */
#include "models/channel_name.h"

#include <algorithm>

namespace orvo::models {

bool isChannelName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace orvo::models
