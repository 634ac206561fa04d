/*
 * Adapts the packed entry page to a window by text replacement, and decides by prefix, length and
 * bytes which links count as outside ones.
 */
#include "client/shell/window_page.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/html_text.h"

namespace orvo::shell {

std::string windowEntryPage(std::string_view index, std::string_view title, Rgba background) {
  std::string page(index);
  std::string own_title = "<title>";
  appendEscapedHtml(own_title, title);
  own_title += "</title>";
  const auto open = page.find("<title>");
  // Searching from open finds the end tag of that title; without a title, the new one goes right
  // after the head tag, if there is one.
  const auto close = open == std::string::npos ? open : page.find("</title>", open);
  if (close != std::string::npos) {
    page.replace(open, close + 8 - open, own_title);
  } else if (auto head = page.find("<head>"); head != std::string::npos) {
    page.insert(head + 6, own_title);
  }
  // An alpha of 255 gives 1.000, 128 gives 0.502.
  const std::string style =
      fmt::format("<style>html{{background-color:rgba({},{},{},{:.3f})}}</style>", background.r,
                  background.g, background.b, background.a / 255.0);
  if (auto end = page.find("</head>"); end != std::string::npos) page.insert(end, style);
  return page;
}

bool isOutsideLink(std::string_view address) {
  std::string lower(address.substr(0, std::min<std::size_t>(address.size(), 8)));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool web = lower.starts_with("http://") || lower.starts_with("https://");
  const bool clean = std::ranges::none_of(address, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  return web && clean && address.size() <= 4096;
}

}  // namespace orvo::shell
