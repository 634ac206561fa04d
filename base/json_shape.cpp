/*
 * Measures nesting, keys per object and total values in one pass, stopping at the first limit
 * passed. A stack of open containers holds the key counts. Flags carry string and scalar state
 * from one character to the next, so brackets and colons inside strings count for nothing.
 */
#include "base/json_shape.h"

#include <string>
#include <vector>

namespace orvo {

Result<void> checkJsonShape(std::string_view text, const JsonLimits& limits) {
  // Per open container: whether it is an object, and how many keys it holds so far.
  std::vector<std::pair<bool, std::size_t>> open;
  std::size_t values = 0;
  bool in_string = false;
  bool escaped = false;
  bool in_value = false;  // within a number, true, false or null
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    const bool scalar_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' ||
                             c == '+' || c == '.' || (c >= 'A' && c <= 'Z');
    if (scalar_char) {
      // A run of scalar characters counts once, at its start: 12,true adds two.
      if (!in_value) ++values;
      in_value = true;
    } else {
      in_value = false;
    }
    switch (c) {
      case '"':
        in_string = true;
        // Keys count as values too: {"a":1} makes three.
        ++values;
        break;
      case '{':
      case '[':
        ++values;
        // Tested before the push, so exactly limits.depth containers may be open.
        if (open.size() == limits.depth) {
          return fail("JSON nested deeper than " + std::to_string(limits.depth) + " levels",
                      ErrorKind::Invalid);
        }
        open.emplace_back(c == '{', 0);
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        // One colon stands for one key: with a limit of 2, an object's third colon is refused.
        if (!open.empty() && open.back().first && ++open.back().second > limits.members) {
          return fail("a JSON object with more than " + std::to_string(limits.members) + " keys",
                      ErrorKind::Invalid);
        }
        break;
      default:
        break;
    }
    if (values > limits.values) {
      return fail("JSON with more than " + std::to_string(limits.values) + " values",
                  ErrorKind::Invalid);
    }
  }
  return {};
}

}  // namespace orvo
