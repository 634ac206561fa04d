#pragma once

// Markdown to an HTML fragment for the changelogs: CommonMark (md4c) with tables, fenced code,
// autolinks, strikethrough, math spans, heading ids and definition lists; typographic quotes,
// dashes, ellipses, (c)/(r)/(tm) and fractions; no raw HTML and no intra-word emphasis. Link and
// image addresses other than http, https, mailto and relative ones are dropped; absolute links
// open in a new window.

#include <string>
#include <string_view>

namespace orvo::markdown {

[[nodiscard]] std::string renderHtml(std::string_view markdown);

// The address as it may stand in the output, or empty when its scheme is not allowed.
[[nodiscard]] std::string safeUrl(std::string_view raw);

}  // namespace orvo::markdown
