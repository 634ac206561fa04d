/*
 * Checks the Markdown renderer and the changelog pages the updater makes with it, mostly through
 * tables whose rows are named in failure messages. Rendering is tested by fragments that must or
 * must not occur in the HTML. Addresses are tested by reading them back out of the HTML roughly as
 * a browser would and looking at their scheme. The changelog test runs one updater over a
 * temporary layout whose files change from row to row, then counts what was logged on the way.
 */
#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path_text.h"
#include "client/markdown/render.h"
#include "client/update/updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each row renders one small document by itself, so heading ids and other numbering start afresh.
// Only fragments are compared, which leaves the markup around them free to change.
TEST(MarkdownTest, EverySettingFromATable) {
  struct Case {
    const char* name;
    std::string markdown;
    // Each must occur somewhere in the output; their order and number are not checked.
    std::vector<std::string> contains;
    // Traces of a wrong reading. The row on single tildes, for instance, forbids "<del>10", which
    // would show that "~10 fps~" was taken for strikethrough.
    std::vector<std::string> absent = {};
  } cases[] = {
      {"table",
       "| a | b |\n|---|:-:|\n| 1 | 2 |\n",
       {"<table>", "<th>a</th>", "<td align=\"center\">2</td>"}},
      {"fenced code",
       "```cpp\nint x = \"a\" -- 1;\n```\n",
       {"<pre><code class=\"language-cpp\">int x = &quot;a&quot; -- 1;\n</code></pre>"}},
      {"tilde fence", "~~~\ncode\n~~~\n", {"<pre><code>code\n</code></pre>"}},
      {"autolink",
       "See https://tolvenar.example/news now.",
       {"<a href=\"https://tolvenar.example/news\" target=\"_blank\" rel=\"noopener "
        "noreferrer\">https://tolvenar.example/news</a>"}},
      {"relative link stays",
       "[notes](notes.html) and [top](#top)",
       {"<a href=\"notes.html\">notes</a>", "<a href=\"#top\">top</a>"},
       {"target"}},
      {"strikethrough", "~~gone~~", {"<del>gone</del>"}},
      {"single tildes stay text",
       "~10 fps~ and ~**bold**~ and ~~*both*~~",
       {"~10 fps~", "~<strong>bold</strong>~", "<del><em>both</em></del>"},
       {"<del>10", "<del><strong>"}},
      {"heading ids",
       "# Release Notes\n## Release Notes\n### Fixes & Things\n",
       {"<h1 id=\"release-notes\">Release Notes</h1>",
        "<h2 id=\"release-notes-1\">Release Notes</h2>",
        "<h3 id=\"fixes-things\">Fixes &amp; Things</h3>"}},
      {"custom heading id", "## Downloads {#get}\n", {"<h2 id=\"get\">Downloads</h2>"}},
      // Found by fuzzing: the "{#" of an image's text was taken for an id, and the image cut.
      {"id marker inside an image", "# ![a {#b](c.png)}\n", {"alt=\"a {#b\">}</h1>"}, {"id=\"b"}},
      {"heading needs a space", "#NotAHeading\n", {"<p>#NotAHeading</p>"}},
      {"backslash line break", "one\\\ntwo\nthree", {"one<br>\ntwo\nthree"}},
      {"definition list",
       "Term\n: The meaning\n",
       {"<dl>\n<dt>Term</dt>\n<dd>The meaning</dd>\n</dl>"}},
      // Found by fuzzing: the list's lines were cut inside the title, leaving the <dt> open in it.
      {"title over a definition's lines",
       "See [notes](https://a.example \"Note\n: s\")\n: x\n",
       {"title=\"Note&#10;: s\">notes</a></dt>"},
       {"title=\"Note</dt>"}},
      {"inline math", "Energy $E=mc^2$ here", {"<span class=\"math inline\">\\(E=mc^2\\)</span>"}},
      {"display math", "$$a+b$$", {"<span class=\"math display\">\\[a+b\\]</span>"}},
      {"no raw html",
       "Before\n\n<script>alert(1)</script>\n\nafter <img src=x onerror=alert(1)> text",
       {"<p>Before</p>", "after  text"},
       {"script", "onerror", "<img"}},
      {"quotes and apostrophes",
       "\"Hello\" it's 'fine'",
       {"\xE2\x80\x9CHello\xE2\x80\x9D it\xE2\x80\x99s \xE2\x80\x98"
        "fine\xE2\x80\x99"}},
      {"dashes and ellipsis", "a -- b --- c...", {"a \xE2\x80\x93 b \xE2\x80\x94 c\xE2\x80\xA6"}},
      {"signs", "(c) (R) (tm) (TM)", {"\xC2\xA9 \xC2\xAE \xE2\x84\xA2 \xE2\x84\xA2"}},
      {"fraction",
       "add 1/2 cup, not 1/2/3 or a1/2",
       {"<sup>1</sup>&frasl;<sub>2</sub> cup", "1/2/3", "a1/2"}},
      {"no intra-word emphasis",
       "snake_case_name and 2*3*4 but *real*",
       {"snake_case_name", "2*3*4", "<em>real</em>"}},
      {"list after paragraph line",
       "Changes:\n- one\n- two\n",
       {"<p>Changes:</p>", "<ul>\n<li>one</li>"}},
      {"quote after paragraph line", "Said:\n> hi\n", {"<blockquote>"}},
      {"tab is four columns", "-\tone\n", {"<li>one</li>"}},
      {"empty", "", {}},
      {"hr is html", "---\n", {"<hr>"}, {"<hr />"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = markdown::renderHtml(c.markdown);
    for (const auto& s : c.contains) EXPECT_THAT(html, HasSubstr(s)) << html;
    for (const auto& s : c.absent) EXPECT_THAT(html, Not(HasSubstr(s))) << html;
  }
  // The "empty" row lists no fragments and so accepts any output; this line demands that nothing
  // at all is written.
  EXPECT_EQ(markdown::renderHtml(""), "");
}

// The addresses a browser would follow in rendered HTML: every href and src value, with character
// references decoded and the whitespace and control characters that browsers skip removed.
std::vector<std::string> followedAddresses(const std::string& html) {
  std::vector<std::string> out;
  // The leading space keeps attributes that merely end in the same letters, such as data-href,
  // from matching. All href values come out before the first src value.
  for (const std::string attribute : {" href=\"", " src=\""}) {
    for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      const auto start = at + attribute.size();
      // The value ends at the next plain quote, so a quote that belongs to the address has to be
      // written as a reference.
      const std::string raw = html.substr(start, html.find('"', start) - start);
      std::string decoded;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '&') {
          const auto semi = raw.find(';', i);
          const std::string name = raw.substr(i + 1, semi - i - 1);
          unsigned long code = 0;
          // For "&#x61;" the name is "#x61"; "61" read in base 16 is 97, the letter a. A value
          // "jav&#x61;script:x" is thus seen as "javascript:x".
          if (name.starts_with("#x") || name.starts_with("#X")) code = std::stoul(name.substr(2), nullptr, 16);
          else if (name.starts_with("#")) code = std::stoul(name.substr(1));
          else if (name == "amp") code = '&';
          else if (name == "quot") code = '"';
          else if (name == "lt") code = '<';
          else if (name == "gt") code = '>';
          else if (name == "colon") code = ':';
          else if (name == "Tab") code = '\t';
          else if (name == "NewLine") code = '\n';
          else ADD_FAILURE() << "unexpected reference &" << name << "; in " << raw;
          // References beyond ASCII are dropped: they cannot be part of a scheme name, which is
          // what the caller examines.
          if (code < 0x80) decoded.push_back(static_cast<char>(code));
          // Stops on the semicolon; the loop's own increment then steps past it.
          i = semi;
        } else if (static_cast<unsigned char>(raw[i]) > 0x20) {
          // The cast keeps the bytes of UTF-8 text, which would be negative where char is signed.
          // A raw tab is left out, so "java", tab, "script:" reads as "javascript:".
          decoded.push_back(raw[i]);
        }
      }
      out.push_back(decoded);
    }
  }
  return out;
}

// Every address is tried twice: directly through safeUrl, and rendered as the target of a link and
// of an image. That way a renderer that bypassed the check would be noticed too.
TEST(MarkdownTest, OnlySafeAddressesSurvive) {
  struct Case {
    const char* url;
    bool kept;
  } cases[] = {
      {"https://a.example/x", true},        {"http://a.example", true},    {"mailto:dev@a.example", true},
      {"relative/page.html", true},         {"#anchor", true},             {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},       {" javascript:alert(1)", false}, {"java\tscript:alert(1)", false},
      {"jav&#x61;script:alert(1)", false},  {"javascript&colon;alert(1)", false}, {"data:text/html,x", false},
      {"file:///etc/passwd", false},        {"vbscript:x", false},          {"&#106;avascript:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!markdown::safeUrl(c.url).empty(), c.kept);
    // The angle brackets let a destination contain spaces, which the row with a leading space
    // needs to be read as a link at all.
    const std::string html = markdown::renderHtml(std::string("[x](<") + c.url + ">) ![y](<" + c.url + ">)");
    const auto followed = followedAddresses(html);
    if (c.kept) {
      // Exactly two addresses, the link's and the image's, both unchanged. For a refused address
      // no number is demanded; whatever is left in the HTML only has to pass the scheme check
      // below.
      EXPECT_THAT(followed, ::testing::ElementsAre(c.url, c.url)) << html;
    }
    // Taken by value because it is lowercased in place: schemes ignore letter case, so
    // "JaVaScRiPt" must be recognised as well.
    for (std::string address : followed) {
      std::transform(address.begin(), address.end(), address.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      const auto colon = address.find(':');
      const std::string scheme = colon < address.find_first_of("/?#") ? address.substr(0, colon) : "";
      EXPECT_THAT(scheme, ::testing::AnyOf("", "http", "https", "mailto")) << html;
    }
  }
}

// The rows depend on their order, since each finds the files the earlier ones left. "folder in its
// place", for example, removes the CHANGELOG.md written for "empty file", and the row after it
// replaces the whole game folder by a file.
TEST(ChangelogTest, AnswersFromATable) {
  test::TempDir dir;
  // Only named here, not created: the first row needs the changelog to be missing, and writeText
  // makes the folder in the second.
  const auto game = dir / "game";
  // Single quotes make a TOML literal string, in which the backslashes of a Windows path stay as
  // they are. The object owns the store whose plain pointer the updater gets, so it is declared
  // first and destroyed last.
  test::LayoutStore settings(dir.path(), "game-folder = '" + pathText(game) + "'\n");
  const test::StoreLayout& layout = settings.layout;
  auto updater = Updater::NewUpdater({.store = settings.store.get(), .version = "v", .executable_dir = layout.exe_dir()});
  test::LogCapture logs;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string target;
    // An empty string is a success with an empty page, as for the empty file, and differs from
    // nothing.
    std::optional<std::string> html;  // nothing: an error
    // Left empty where only the failure itself is checked, as for the folder in the file's place.
    std::string error = "";
  } cases[] = {
      {"game file missing", [] {}, "game", "<p>Changelog file not found.</p>"},
      {"game file", [&] { test::writeText(game / "CHANGELOG.md", "# Game\n"); }, "game", "<h1 id=\"game\">Game</h1>\n"},
      {"empty file", [&] { test::writeText(game / "CHANGELOG.md", ""); }, "game", ""},
      {"launcher file", [&] { test::writeText(layout.exe_dir() / "CHANGELOG.md", "launcher *notes*"); }, "launcher", "<p>launcher <em>notes</em></p>\n"},
      {"folder in its place", [&] { std::filesystem::remove(game / "CHANGELOG.md"); std::filesystem::create_directories(game / "CHANGELOG.md"); }, "game", std::nullopt},
      {"a file in the game folder's place", [&] { std::filesystem::remove_all(game); test::writeText(game, "x"); }, "game",
       std::nullopt, "stat " + pathText(game / "CHANGELOG.md") + ": " + std::make_error_code(std::errc::not_a_directory).message()},
      {"letter case matters", [] {}, "Game", std::nullopt, "invalid target for changelog: Game"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto html = updater->GetChangelogHTML(c.target);
    // Fatal on a mismatch, because the lines below read the value or the error according to `html`
    // alone.
    ASSERT_EQ(html.has_value(), c.html.has_value());
    if (html) {
      EXPECT_EQ(*html, *c.html);
    } else if (!c.error.empty()) {
      EXPECT_EQ(html.error().text(), c.error);
    }
  }
  // The counts cover all rows together. Three rows expect an error and each message must appear
  // exactly once, so the missing file of the first row must not be logged as a failed check.
  EXPECT_EQ(logs.withMessage("Invalid target requested for changelog").size(), 1u);
  EXPECT_EQ(logs.withMessage("Error reading changelog file").size(), 1u);
  EXPECT_EQ(logs.withMessage("Error checking for changelog file").size(), 1u);
}

}  // namespace
}  // namespace orvo
