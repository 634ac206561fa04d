/*
 * Turns a range header and a file size into inclusive first and last offsets. Malformed, reversed
 * or multiple ranges yield the default ByteRange; a start at or beyond size yields Unsatisfiable.
 */
#include "service/transport/range.h"

#include <charconv>

namespace orvo::service {
namespace {

bool parseNumber(std::string_view text, std::uint64_t& out) {
  // Nineteen digits always fit in 64 bits; longer text is refused.
  if (text.empty() || text.size() > 19) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits: 12x stops at x and fails.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

ByteRange parseRange(std::string_view header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  header = trim(header);
  if (!header.starts_with("bytes=")) return {};
  const std::string_view spec = trim(header.substr(6));
  // Several ranges would need a multipart answer; the whole file serves such a client as well.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    // The last n bytes.
    if (!parseNumber(last_text, last) || last == 0) return last_text == "0" ? ByteRange{Kind::Unsatisfiable} : ByteRange{};
    if (size == 0) return {Kind::Unsatisfiable};
    // For -500 on 200 bytes, min keeps the subtraction from wrapping and gives 0 to 199.
    return {Kind::Part, size - std::min(last, size), size - 1};
  }
  if (!parseNumber(first_text, first)) return {};
  if (last_text.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(last_text, last) || last < first) {
    return {};
  }
  // An empty file stops here whatever first is, so size - 1 below cannot wrap.
  if (first >= size) return {Kind::Unsatisfiable};
  // 100-999 on 500 bytes ends at 499.
  return {Kind::Part, first, std::min(last, size - 1)};
}

}  // namespace orvo::service
