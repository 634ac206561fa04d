// A changelog's Markdown rendered to the HTML the pages show. Whatever the text, the output holds
// only the renderer's own tags and attributes, each value quoted, and links of the schemes it
// lets through: nothing a changelog says may become markup or script.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "client/markdown/render.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The transparent std::less<> lets a string_view be looked up without building a string. Names are
// held in lower case and isName stops at a capital, so "<B>" yields an empty name and is a
// finding.
const std::set<std::string, std::less<>> kTags = {
    "a",      "blockquote", "br",  "code",  "dd",    "del", "dl", "dt",    "em", "h1",  "h2",
    "h3",     "h4",         "h5",  "h6",    "hr",    "img", "li", "ol",    "p",  "pre", "span",
    "strong", "sub",        "sup", "table", "tbody", "td",  "th", "thead", "tr", "u",   "ul"};
const std::set<std::string, std::less<>> kAttributes = {"align", "alt", "class",  "href", "id",
                                                        "rel",   "src", "target", "title"};

bool isName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Checks each tag of `html`; a finding at the first that is not the renderer's.
void checkTags(std::string_view html) {
  std::size_t at = 0;
  // A "<" in a changelog's own text has to arrive escaped, since a bare one is taken here as the
  // start of a tag.
  while ((at = html.find('<', at)) != std::string_view::npos) {
    ++at;
    if (at < html.size() && html[at] == '/') ++at;
    const std::size_t name_start = at;
    while (at < html.size() && isName(html[at])) ++at;
    if (!kTags.contains(html.substr(name_start, at - name_start)))
      orvo::fuzz::fault("the HTML holds a tag the renderer does not make");
    // A tag cut off by the end of the HTML gets an empty attribute name here, which is not in
    // kAttributes, so it is a finding too.
    for (;;) {
      while (at < html.size() && html[at] == ' ') ++at;
      if (at < html.size() && html[at] == '>') break;
      if (at + 1 < html.size() && html[at] == '/' && html[at + 1] == '>') break;
      const std::size_t attr_start = at;
      while (at < html.size() && isName(html[at])) ++at;
      const std::string_view attr = html.substr(attr_start, at - attr_start);
      if (!kAttributes.contains(attr) || html.substr(at, 2) != "=\"")
        orvo::fuzz::fault(
            "the HTML holds an attribute the renderer does not make, or one unquoted");
      const std::size_t value_start = at + 2;
      const std::size_t value_end = html.find('"', value_start);
      if (value_end == std::string_view::npos)
        orvo::fuzz::fault("an attribute value is not closed");
      std::string value(html.substr(value_start, value_end - value_start));
      if (value.find('<') != std::string::npos)
        orvo::fuzz::fault("an attribute value holds markup");
      if (attr == "href" || attr == "src") {
        // Schemes ignore case, so "JavaScript:" has to compare like "javascript:".
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const auto colon = value.find(':');
        // A colon ends a scheme when it stands before the first "/", "?" or "#". In "a/b:c" the
        // slash at 1 comes before the colon at 3, so the link is relative; in "javascript:x" none
        // of the three is found, and the colon at 10 is below npos, so the value is a finding.
        if (colon != std::string::npos && colon < value.find_first_of("/?#") &&
            !value.starts_with("http:") && !value.starts_with("https:") &&
            !value.starts_with("mailto:")) {
          orvo::fuzz::fault("a link or image of a scheme that is not let through");
        }
      }
      at = value_end + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvo::fuzz::text(data, size);
  checkTags(orvo::markdown::renderHtml(input));
  (void)orvo::markdown::safeUrl(input);
  return 0;
}
