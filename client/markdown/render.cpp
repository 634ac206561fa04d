/*
 * Turns Markdown into HTML. renderHtml() first rewrites asterisks inside words, then hands the
 * text to md4c, whose callbacks drive a Renderer that appends to the top buffer of a stack. The
 * bottom buffer is the document; a heading, paragraph or image gets a buffer of its own, because
 * its wrapping can only be written once its content is known. Link and image addresses go through
 * safeUrl(), and raw HTML is dropped. The Renderer must be given, before parsing, the very buffer
 * that md4c parses, since it looks back from text pointers into that source.
 */
#include "client/markdown/render.h"

#include <algorithm>
#include <map>
#include <vector>

#include <md4c.h>

#include "base/html_text.h"

namespace orvo::markdown {
namespace {

// The cast matters: a plain char of 0x80 or above may be negative, which std::isalnum does not
// accept.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

void escapeInto(std::string& out, std::string_view s) { appendEscapedHtml(out, s); }

// An attribute's value keeps its line breaks as references: a paragraph is later cut into a
// definition list's lines, and a title that runs over two lines must not be cut with it.
void escapeAttributeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    // The references are appended directly, past the escaping, so that their own ampersand stays
    // as it is.
    if (c == '\n') {
      out += "&#10;";
    } else if (c == '\r') {
      out += "&#13;";
    } else {
      appendEscapedHtml(out, std::string_view(&c, 1));
    }
  }
}

// Asterisks inside a word do not make emphasis here: escape them before parsing, outside code.
std::string escapeIntraWordAsterisks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool in_fence = false;
  std::string fence;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t end = in.find('\n', pos);
    // The line keeps its newline, so appending lines rebuilds the input exactly. For "a\nb" the
    // first line is "a\n"; the second finds no newline, takes the rest and moves pos to the end.
    std::string_view line = in.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
    pos = end == std::string_view::npos ? in.size() : end + 1;
    // A last line of nothing but spaces gives npos here; the clamp turns that into an empty view
    // instead of an out-of-range substr.
    std::string_view trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    const bool fence_line = trimmed.starts_with("```") || trimmed.starts_with("~~~");
    if (in_fence) {
      // Only the same kind of fence closes the block: a "~~~" line inside a "```" block is
      // content.
      if (fence_line && trimmed.starts_with(fence)) in_fence = false;
      out += line;
      continue;
    }
    // Three spaces of indent at most: from four on, Markdown reads the line as indented code, not
    // as a fence.
    if (fence_line && line.find_first_not_of(' ') <= 3) {
      in_fence = true;
      fence = std::string(trimmed.substr(0, 3));
      out += line;
      continue;
    }
    std::size_t backticks = 0;  // length of the open code span's fence, 0 outside
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '`') {
        std::size_t run = 1;
        while (i + run < line.size() && line[i + run] == '`') ++run;
        // A code span closes only on a run as long as the one that opened it. In "``a`b``" the run
        // of two opens, the single backtick is content, and the next run of two closes.
        if (backticks == 0) backticks = run;
        else if (backticks == run) backticks = 0;
        out.append(run, '`');
        // One less than the run, since the loop's own ++i takes the last step.
        i += run - 1;
        continue;
      }
      // A backslash and the character behind it are copied as a pair, so an escaped backtick does
      // not count as the start of a code span.
      if (c == '\\' && i + 1 < line.size()) {
        out += c;
        out += line[++i];
        continue;
      }
      if (c == '*' && backticks == 0) {
        std::size_t run = 1;
        while (i + run < line.size() && line[i + run] == '*') ++run;
        // The whole run is judged by its two neighbours. "2*3*4" becomes "2\*3\*4" and "a**b"
        // becomes "a\*\*b", while in "a *b* c" each asterisk has a space on one side and stays
        // markup. A run at either end of the line is never inside a word.
        const bool inside = i > 0 && isAlnum(line[i - 1]) && i + run < line.size() && isAlnum(line[i + run]);
        for (std::size_t k = 0; k < run; ++k) out += inside ? "\\*" : "*";
        i += run - 1;
        continue;
      }
      out += c;
    }
  }
  return out;
}

// md4c's attribute text has a length and no terminator. Entities in it are still as written, which
// is why safeUrl() decodes them itself.
std::string attributeText(const MD_ATTRIBUTE& a) { return std::string(a.text, a.size); }

// Expects the whole entity with its "&" and ";" and returns its code point, or -1 if it cannot
// tell. For "&#x41;" the body "#x41" loses "#" and "x", and "41" in base 16 gives 65.
int decodeEntity(std::string_view entity) {
  // "&#65;", "&#x41;", or a few named ones that matter for a scheme check.
  if (entity.size() < 3) return -1;
  std::string_view body = entity.substr(1, entity.size() - 2);
  if (body.starts_with('#')) {
    int base = 10;
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
      base = 16;
      body.remove_prefix(1);
    }
    try {
      return std::stoi(std::string(body), nullptr, base);
    } catch (...) {
      // std::stoi throws both when there are no digits and when the number does not fit an int;
      // either counts as unknown.
      return -1;
    }
  }
  // "colon" is what can hide a scheme, as in "javascript&colon;". The lookup respects case, so
  // "tab" is not "Tab" and comes back as unknown.
  static const std::map<std::string_view, int> named = {
      {"colon", ':'}, {"Tab", '\t'}, {"NewLine", '\n'}, {"amp", '&'}, {"sol", '/'},
      {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"period", '.'}};
  auto it = named.find(body);
  return it == named.end() ? -1 : it->second;
}

// Holds the state of one document. Enter and leave calls must pair up: what an enter pushes, the
// matching leave pops, so that the finished piece lands in the buffer below.
class Renderer {
 public:
  // Moves the document out, so it may be called once, after parsing has ended.
  std::string finish() { return std::move(m_stack.front()); }

  // md4c takes plain function pointers, so these static functions find the object through the user
  // pointer given to md_parse. Returning 0 lets the parse go on; any other value would stop it.
  static int enterBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Renderer*>(self)->enter(type, detail);
    return 0;
  }
  static int leaveBlock(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Renderer*>(self)->leave(type, detail);
    return 0;
  }
  static int enterSpan(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Renderer*>(self)->enterSpan(type, detail);
    return 0;
  }
  static int leaveSpan(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Renderer*>(self)->leaveSpan(type, detail);
    return 0;
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<Renderer*>(self)->onText(type, std::string_view(text, size));
    return 0;
  }

 private:
  // The reference holds only until the next push() or pop(), which can move or remove the buffer.
  std::string& out() { return m_stack.back(); }
  void push() { m_stack.emplace_back(); }
  std::string pop() {
    std::string s = std::move(m_stack.back());
    m_stack.pop_back();
    return s;
  }

  void enter(MD_BLOCKTYPE type, void* detail) {
    // A new block starts as if after a space, so a quotation mark at its beginning becomes an
    // opening one.
    m_prev = ' ';
    if (m_skip_html_block) return;
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: out() += "<blockquote>\n"; break;
      case MD_BLOCK_UL: out() += "<ul>\n"; break;
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        // Numbered lists always count from one.
        (void)d;
        out() += "<ol>\n";
        break;
      }
      case MD_BLOCK_LI: out() += "<li>"; break;
      case MD_BLOCK_HR: out() += "<hr>\n"; break;
      // The opening tag carries an id made from the heading's text, so the content is held back
      // until leave() knows it.
      case MD_BLOCK_H:
        push();
        m_heading_text.clear();
        m_in_heading = true;
        break;
      case MD_BLOCK_CODE: {
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        out() += "<pre><code";
        if (d->lang.size > 0) {
          out() += " class=\"language-";
          escapeAttributeInto(out(), attributeText(d->lang));
          out() += "\"";
        }
        out() += ">";
        m_in_code = true;
        break;
      }
      case MD_BLOCK_HTML: m_skip_html_block = true; break;
      // Held back too: whether this is a paragraph or a definition list shows only when all its
      // lines are in.
      case MD_BLOCK_P: push(); break;
      case MD_BLOCK_TABLE: out() += "<table>\n"; break;
      case MD_BLOCK_THEAD: out() += "<thead>\n"; break;
      case MD_BLOCK_TBODY: out() += "<tbody>\n"; break;
      case MD_BLOCK_TR: out() += "<tr>\n"; break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        auto* d = static_cast<MD_BLOCK_TD_DETAIL*>(detail);
        out() += type == MD_BLOCK_TH ? "<th" : "<td";
        if (d->align == MD_ALIGN_LEFT) out() += " align=\"left\"";
        if (d->align == MD_ALIGN_CENTER) out() += " align=\"center\"";
        if (d->align == MD_ALIGN_RIGHT) out() += " align=\"right\"";
        out() += ">";
        break;
      }
    }
  }

  void leave(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_HTML) {
      m_skip_html_block = false;
      return;
    }
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: out() += "</blockquote>\n"; break;
      case MD_BLOCK_UL: out() += "</ul>\n"; break;
      case MD_BLOCK_OL: out() += "</ol>\n"; break;
      case MD_BLOCK_LI: out() += "</li>\n"; break;
      case MD_BLOCK_HR: break;
      case MD_BLOCK_H: {
        const unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        std::string inner = pop();
        m_in_heading = false;
        std::string id;
        // "Title {#custom-id}" names its own id. An id of markup is no such name: its "{#" lies
        // inside a tag (an image's text), which cutting there would leave open.
        auto open = inner.rfind("{#");
        // For "Setup {#install}" the size is 16 and open is 6, so the id is the 7 characters from
        // index 8, "install". The erase leaves "Setup ", and the loop below takes off the trailing
        // space.
        if (open != std::string::npos && inner.ends_with("}") &&
            inner.find_first_of("<>\"&", open) == std::string::npos) {
          id = inner.substr(open + 2, inner.size() - open - 3);
          inner.erase(open);
          while (!inner.empty() && inner.back() == ' ') inner.pop_back();
        } else {
          id = slug(m_heading_text);
        }
        // Ids named in the text take this path as well, so repeats of them are numbered like
        // slugs.
        id = uniqueId(id);
        out() += "<h" + std::to_string(level) + " id=\"";
        escapeAttributeInto(out(), id);
        out() += "\">" + inner + "</h" + std::to_string(level) + ">\n";
        break;
      }
      case MD_BLOCK_CODE:
        out() += "</code></pre>\n";
        m_in_code = false;
        break;
      // pop() runs before paragraph() does, so what paragraph() writes goes to the enclosing
      // block's buffer.
      case MD_BLOCK_P: paragraph(pop()); break;
      case MD_BLOCK_TABLE: out() += "</table>\n"; break;
      case MD_BLOCK_THEAD: out() += "</thead>\n"; break;
      case MD_BLOCK_TBODY: out() += "</tbody>\n"; break;
      case MD_BLOCK_TR: out() += "</tr>\n"; break;
      case MD_BLOCK_TH: out() += "</th>\n"; break;
      case MD_BLOCK_TD: out() += "</td>\n"; break;
      default: break;
    }
  }

  // A paragraph whose later lines start with ": " is a definition list: the first lines are
  // terms, the ": " lines their definitions.
  void paragraph(std::string inner) {
    std::vector<std::string> lines;
    // Even an empty paragraph yields one line, which keeps lines.begin() + 1 below within range.
    for (std::size_t start = 0;;) {
      auto nl = inner.find('\n', start);
      lines.push_back(inner.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // The search skips the first line, because a definition needs at least one term before it.
    auto first_def = std::find_if(lines.begin() + 1, lines.end(),
                                  [](const std::string& l) { return l.starts_with(": "); });
    // One plain line after the first definition makes the whole text an ordinary paragraph again.
    // "Term\n: one\n: two" gives one term and two definitions.
    const bool definitions = lines.size() > 1 && first_def != lines.end() &&
                             std::all_of(first_def, lines.end(), [](const std::string& l) { return l.starts_with(": "); });
    if (!definitions) {
      out() += "<p>" + inner + "</p>\n";
      return;
    }
    out() += "<dl>\n";
    for (auto it = lines.begin(); it != first_def; ++it) out() += "<dt>" + *it + "</dt>\n";
    for (auto it = first_def; it != lines.end(); ++it) out() += "<dd>" + it->substr(2) + "</dd>\n";
    out() += "</dl>\n";
  }

  // Each stretch of other characters becomes one dash, written only when a kept character follows,
  // so none stands at either end: "What's new?" gives "what-s-new". Bytes from 0x80 up are kept,
  // so that UTF-8 letters are not cut apart.
  static std::string slug(const std::string& text) {
    std::string id;
    bool dash = false;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c >= 0x80) {
        if (dash && !id.empty()) id += '-';
        dash = false;
        id += static_cast<char>(std::tolower(c));
      } else {
        dash = true;
      }
    }
    // A heading with nothing usable in it, such as one of punctuation only, still needs an id.
    return id.empty() ? "section" : id;
  }

  // Three headings "Setup" in a row get "setup", "setup-1" and "setup-2".
  std::string uniqueId(const std::string& id) {
    int& count = m_ids[id];
    std::string out = count == 0 ? id : id + "-" + std::to_string(count);
    ++count;
    // A numbered id is entered as taken as well: if "Setup 1" follows two "Setup" headings, its
    // slug "setup-1" is already counted and it gets "setup-1-1".
    if (out != id) ++m_ids[out];
    return out;
  }

  void enterSpan(MD_SPANTYPE type, void* detail) {
    // Inside an image only the text counts, as it ends up in the alt attribute, where tags have no
    // place. Nested images are counted so that leaveSpan() knows which end is the outer one.
    if (m_image_depth > 0) {
      if (type == MD_SPAN_IMG) ++m_image_depth;
      return;
    }
    switch (type) {
      case MD_SPAN_EM: out() += "<em>"; break;
      case MD_SPAN_STRONG: out() += "<strong>"; break;
      case MD_SPAN_DEL:
        // The position must be taken before "<del>" is appended: decideStrikes() may overwrite the
        // tag at that place.
        m_strikes.push_back({m_stack.size() - 1, out().size()});
        out() += "<del>";
        break;
      case MD_SPAN_U: out() += "<u>"; break;
      case MD_SPAN_CODE: out() += "<code>"; m_in_code = true; break;
      case MD_SPAN_LATEXMATH: out() += "<span class=\"math inline\">\\("; m_in_code = true; break;
      case MD_SPAN_LATEXMATH_DISPLAY: out() += "<span class=\"math display\">\\["; m_in_code = true; break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        const std::string href = safeUrl(attributeText(d->href));
        out() += "<a";
        // A refused address leaves a link without href; the tag is still written, since
        // leaveSpan() closes it in any case.
        if (!href.empty()) {
          out() += " href=\"";
          escapeAttributeInto(out(), href);
          out() += "\"";
          // A colon ahead of any "/", "?" or "#" marks an address with a scheme, which opens
          // outside the page. With none of those present the search gives npos, so "mailto:"
          // addresses pass too.
          if (href.find(':') != std::string::npos && href.find(':') < href.find_first_of("/?#")) {
            out() += " target=\"_blank\" rel=\"noopener noreferrer\"";
          }
        }
        if (d->title.size > 0) {
          out() += " title=\"";
          escapeAttributeInto(out(), attributeText(d->title));
          out() += "\"";
        }
        out() += ">";
        break;
      }
      case MD_SPAN_IMG: {
        auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        // Kept in members until leaveSpan() has the alt text. A nested image returns above and so
        // cannot overwrite them.
        m_image_src = safeUrl(attributeText(d->src));
        m_image_title = attributeText(d->title);
        m_image_depth = 1;
        push();
        break;
      }
      default: break;
    }
  }

  void leaveSpan(MD_SPANTYPE type, void*) {
    if (m_image_depth > 0) {
      if (type != MD_SPAN_IMG) return;
      if (--m_image_depth > 0) return;
      std::string alt = pop();
      out() += "<img src=\"";
      escapeAttributeInto(out(), m_image_src);
      // The alt text was escaped piece by piece in onText(); escaping it again would show the
      // references as text.
      out() += "\" alt=\"" + alt + "\"";
      if (!m_image_title.empty()) {
        out() += " title=\"";
        escapeAttributeInto(out(), m_image_title);
        out() += "\"";
      }
      out() += ">";
      return;
    }
    switch (type) {
      case MD_SPAN_EM: out() += "</em>"; break;
      case MD_SPAN_STRONG: out() += "</strong>"; break;
      case MD_SPAN_DEL: {
        // The closing mark must match what decideStrikes() left at the opening: "~" if the tag was
        // taken back, "</del>" otherwise.
        const bool single = !m_strikes.empty() && m_strikes.back().single;
        if (!m_strikes.empty()) m_strikes.pop_back();
        out() += single ? "~" : "</del>";
        break;
      }
      case MD_SPAN_U: out() += "</u>"; break;
      case MD_SPAN_CODE: out() += "</code>"; m_in_code = false; break;
      case MD_SPAN_LATEXMATH: out() += "\\)</span>"; m_in_code = false; break;
      case MD_SPAN_LATEXMATH_DISPLAY: out() += "\\]</span>"; m_in_code = false; break;
      case MD_SPAN_A: out() += "</a>"; break;
      default: break;
    }
  }

  void onText(MD_TEXTTYPE type, std::string_view s) {
    // Comes before the return for raw HTML, because the first piece inside the span is the one
    // that stands right behind its tildes, whatever its type.
    if (!m_strikes.empty() && !m_strikes.back().decided) decideStrikes(s.data());
    if (m_skip_html_block || type == MD_TEXT_HTML) return;  // raw HTML is left out
    // Gathered without tags or typography, for the slug.
    if (m_in_heading) m_heading_text += s;
    switch (type) {
      case MD_TEXT_NULLCHAR: out() += "\xEF\xBF\xBD"; break;
      case MD_TEXT_BR: out() += m_image_depth ? " " : "<br>\n"; break;
      case MD_TEXT_SOFTBR: out() += m_image_depth ? " " : "\n"; m_prev = ' '; break;
      // Already a reference, so it is not escaped. It counts as a letter for what follows, so a
      // quotation mark right after it closes.
      case MD_TEXT_ENTITY: out() += s; m_prev = 'a'; break;
      case MD_TEXT_CODE:
      case MD_TEXT_LATEXMATH: escapeInto(out(), s); break;
      default:
        // Code must stay as typed, and smarty() can write tags for a fraction, which would break
        // an alt attribute.
        if (m_in_code || m_image_depth) {
          escapeInto(out(), s);
        } else {
          smarty(s);
        }
    }
  }

  // Typographic punctuation for ordinary text; `m_prev` carries the last character across the
  // pieces md4c hands over.
  void smarty(std::string_view s) {
    std::string& o = out();
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const char next = i + 1 < s.size() ? s[i + 1] : ' ';
      auto rest = s.substr(i);
      // Only the text is folded to lower case, so the word passed in must already be lower case.
      auto lower_starts = [&](std::string_view word) {
        if (rest.size() < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
          if (std::tolower(static_cast<unsigned char>(rest[k])) != word[k]) return false;
        }
        return true;
      };
      if (c == '"') {
        o += (std::isspace(static_cast<unsigned char>(m_prev)) || m_prev == '(' || m_prev == '[') ? "\xE2\x80\x9C" : "\xE2\x80\x9D";
      } else if (c == '\'') {
        // A single quote opens only if a letter or digit follows as well; all others take the
        // closing form, which is also the apostrophe in "don't".
        o += (std::isspace(static_cast<unsigned char>(m_prev)) || m_prev == '(' || m_prev == '[') && isAlnum(next)
                 ? "\xE2\x80\x98"
                 : "\xE2\x80\x99";
      } else if (rest.starts_with("---")) {
        // Tested before "--", which would otherwise take two of the three dashes.
        o += "\xE2\x80\x94";
        i += 2;
      } else if (rest.starts_with("--")) {
        o += "\xE2\x80\x93";
        i += 1;
      } else if (rest.starts_with("...")) {
        o += "\xE2\x80\xA6";
        i += 2;
      } else if (lower_starts("(c)")) {
        o += "\xC2\xA9";
        i += 2;
      } else if (lower_starts("(r)")) {
        o += "\xC2\xAE";
        i += 2;
      } else if (lower_starts("(tm)")) {
        o += "\xE2\x84\xA2";
        i += 3;
      } else if (std::isdigit(static_cast<unsigned char>(c)) && !isAlnum(m_prev) && m_prev != '/' &&
                 fraction(rest, o, i)) {
        // written by fraction()
      } else {
        escapeInto(o, std::string_view(&c, 1));
      }
      // By now i stands on the last character used up, so after "(c)" this is the bracket and
      // after "1/2" the 2.
      m_prev = s[i];
    }
  }

  // "1/2" standing as a word becomes a raised numerator, a fraction slash and a lowered
  // denominator.
  static bool fraction(std::string_view rest, std::string& o, std::size_t& i) {
    // For "1/2", a ends at 1 and b at 3; i moves on by 2 and the caller's loop steps past the
    // denominator.
    std::size_t a = 0;
    while (a < rest.size() && std::isdigit(static_cast<unsigned char>(rest[a]))) ++a;
    if (a == 0 || a >= rest.size() || rest[a] != '/') return false;
    std::size_t b = a + 1;
    while (b < rest.size() && std::isdigit(static_cast<unsigned char>(rest[b]))) ++b;
    if (b == a + 1) return false;
    // Rules out dates and ordinals such as "1/2/2024" and "1/2nd". The rest of a date is not tried
    // again, as the caller takes no fraction behind a digit or a slash.
    if (b < rest.size() && (isAlnum(rest[b]) || rest[b] == '/')) return false;
    o += "<sup>" + std::string(rest.substr(0, a)) + "</sup>&frasl;<sub>" +
         std::string(rest.substr(a + 1, b - a - 1)) + "</sub>";
    i += b - 1;
    return true;
  }

  // Strikethrough is only between double tildes; the parser takes a single tilde too, and tells
  // neither apart. The source in front of a struck span's first text says which it was: a lone
  // "~" (behind any markers of spans nested at its start) is written back as the text it was.
  struct Strike {
    std::size_t depth;   // the output level its "<del>" went into
    std::size_t offset;  // where in that level
    // Stays false until the span's first text arrives; until then the output holds "<del>".
    bool decided = false;
    bool single = false;
  };
  void decideStrikes(const char* first_text) {
    // A piece that does not point into the source says nothing about tildes; the spans stay
    // undecided until a later one does.
    if (first_text < m_source.data() || first_text > m_source.data() + m_source.size()) return;
    // Steps back over nested markers, then counts tildes. In "~~**x**~~" it starts at "x", passes
    // two asterisks and finds two tildes, so the tag stays; in "~x~" it finds one.
    std::size_t at = static_cast<std::size_t>(first_text - m_source.data());
    while (at > 0 && std::string_view("*_[!`").find(m_source[at - 1]) != std::string_view::npos) --at;
    std::size_t tildes = 0;
    while (at > tildes && m_source[at - 1 - tildes] == '~') ++tildes;
    // Innermost first: its opener lies behind the outer ones' in the output.
    for (auto it = m_strikes.rbegin(); it != m_strikes.rend(); ++it) {
      Strike& strike = *it;
      if (strike.decided) continue;
      strike.decided = true;
      strike.single = tildes == 1;
      // 5 is the length of "<del>". The replacement shortens the buffer, which would shift the
      // offsets of spans behind it; hence the order of this loop.
      if (strike.single && strike.depth < m_stack.size()) m_stack[strike.depth].replace(strike.offset, 5, "~");
    }
  }

 public:
  // Only a view is kept, so the text must outlive the parse.
  void setSource(std::string_view source) { m_source = source; }

 private:
  std::string_view m_source;
  std::vector<Strike> m_strikes;
  // Starts with the document's buffer, so out() is valid before the first push().
  std::vector<std::string> m_stack{std::string()};
  // How often each id was handed out. It lives as long as the Renderer, so numbering starts afresh
  // with each document.
  std::map<std::string, int> m_ids;
  std::string m_heading_text;
  std::string m_image_src, m_image_title;
  // 0 outside images, otherwise how many images deep the parser is.
  int m_image_depth = 0;
  bool m_in_heading = false;
  bool m_in_code = false;
  bool m_skip_html_block = false;
  char m_prev = ' ';
};

}  // namespace

// Returns an empty string for a refused address, the input unchanged for a relative one, and the
// compacted form for one with an accepted scheme.
std::string safeUrl(std::string_view raw) {
  // Browsers drop white space and control characters inside an address and read entities:
  // check the address the way they will read it.
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '&') {
      auto semi = raw.find(';', i);
      // An ampersand with no semicolon close behind it is an ordinary character, as in the query
      // "?a=1&b=2".
      if (semi != std::string_view::npos && semi - i <= 12) {
        int cp = decodeEntity(raw.substr(i, semi - i + 1));
        if (cp < 0) return "";  // an entity we do not know could spell anything
        if (cp < 0x80) decoded += static_cast<char>(cp);
        else decoded += '?';
        i = semi;
        continue;
      }
    }
    decoded += raw[i];
  }
  std::string compact;
  for (unsigned char c : decoded) {
    // A tab inside the scheme, as in "java\tscript:x", is gone after this, so the comparison below
    // sees "javascript" and refuses it.
    if (c > 0x20 && c != 0x7f) compact += static_cast<char>(c);
  }
  const auto colon = compact.find(':');
  const auto stop = compact.find_first_of("/?#");
  // In "docs/a:b" the slash comes first, so the colon belongs to the path and names no scheme.
  if (colon == std::string::npos || (stop != std::string::npos && stop < colon)) {
    return std::string(raw);  // relative: no scheme
  }
  std::string scheme = compact.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Returns the form that was checked, not the raw text, so the page gets exactly what passed.
  // Only the copied scheme was lowered; the address keeps its case.
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return compact;
  return "";
}

std::string renderHtml(std::string_view markdown) {
  // Must stay alive and unchanged until md_parse returns: the renderer compares md4c's text
  // pointers with this buffer.
  const std::string source = escapeIntraWordAsterisks(markdown);
  Renderer renderer;
  renderer.setSource(source);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // The autolink flags turn bare addresses into link spans, so they pass through safeUrl() like
  // written links. HTML is not switched off here; the renderer leaves it out as it arrives.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEURLAUTOLINKS |
                 MD_FLAG_PERMISSIVEWWWAUTOLINKS | MD_FLAG_PERMISSIVEEMAILAUTOLINKS |
                 MD_FLAG_LATEXMATHSPANS;
  parser.enter_block = &Renderer::enterBlock;
  parser.leave_block = &Renderer::leaveBlock;
  parser.enter_span = &Renderer::enterSpan;
  parser.leave_span = &Renderer::leaveSpan;
  parser.text = &Renderer::text;
  md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &renderer);
  return renderer.finish();
}

}  // namespace orvo::markdown
