/*
 * Builds Windows command lines in two layers: quoting each argument for the program that will
 * split the line, then escaping the joined line for cmd.
 */
#include "base/platform/handoff.h"

namespace orvo::platform {

std::string quoteWindowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  std::string out = quote ? "\"" : "";
  // Backslashes are held back until the next character is known, since they are special only
  // before a quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubled, plus one to escape the quote: one backslash before a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep it from being escaped.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string cmdCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(a);
  }
  // cmd knows no backslash escapes: every '"' toggles its idea of being inside quotes, and
  // outside them its own characters split or redirect the command.
  std::string out;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (!quoted && std::string_view("&|<>^()!").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

std::vector<std::string> handoffArguments(const std::string& helper,
                                          const std::string& directory_argument,
                                          const std::string& process_id) {
  // start does not wait for the helper, so cmd can end while it runs.
  return {"/c", "start", "", helper, directory_argument, process_id};
}

}  // namespace orvo::platform
