#pragma once

// Text placed in HTML as text, never as markup.

#include <string>
#include <string_view>

namespace orvo {

// Appends `text` with the characters that HTML reads as markup or attribute ends escaped.
inline void appendEscapedHtml(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace orvo
