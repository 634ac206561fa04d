#pragma once

// What the service reads out of a request's text: the target's path and query, lists in header
// values, entity tags; and request text made safe to echo in an answer.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::service {

// The most a request's line and header fields may take.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

// A request target split into its path and its query's decoded pairs.
struct Target {
  std::string path;
  // In the order given; a handful of short pairs, so a list beats a map.
  std::vector<std::pair<std::string, std::string>> query;
  bool bad_query = false;  // a pair that does not decode (its key or value then left out)

  // The first value of `key` (the first of repeated keys counts), or null.
  [[nodiscard]] const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  [[nodiscard]] std::string value(std::string_view key) const {
    const std::string* v = get(key);
    return v ? *v : std::string();
  }
};

// "/path?a=1&b=%20x" into its path and decoded query (form encoding: '+' is a space).
[[nodiscard]] Target splitTarget(std::string_view target);

// Text from the request as an answer may echo it: control bytes become '?', so an answer can
// never carry a line or a terminal sequence of the caller's making.
[[nodiscard]] std::string printable(std::string_view text);

// Calls `item` with each entry of a comma-separated header value, without its spaces, until it
// returns true; true when one did.
template <class Item>
bool anyListItem(std::string_view list, Item item) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (item(one)) return true;
  }
  return false;
}

// Whether a list of entity tags (If-Match, If-None-Match) names `tag`, "*" naming any. Weak tags
// ("W/...") compare by their value.
[[nodiscard]] bool namesTag(std::string_view list, std::string_view tag);

// Base64url without padding decoded; empty when it does not decode.
[[nodiscard]] std::string base64urlDecode(std::string_view s);

}  // namespace orvo::service
