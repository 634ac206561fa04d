/*
 * Turns the launcher's arguments into a CommandLine by way of one table, kOptions, which ties an
 * option's name and description to the field it sets. parseCommandLine looks names up there and
 * usageText prints the same rows, so a new boolean option needs a field and a row. Errors are
 * returned as text; nothing is printed here.
 */
#include "client/command_line.h"

#include <array>
#include <optional>

namespace orvo {
namespace {

struct Option {
  std::string_view name;
  std::string_view description;
  bool CommandLine::*field;
};

constexpr std::array kOptions = {
    Option{"updated-show-changelog", "Show launcher changelog after update",
           &CommandLine::updated_show_changelog},
    Option{"browser", "Serve the pages to a web browser on 127.0.0.1 instead of opening a window",
           &CommandLine::browser},
};

// Spellings must match exactly: "TRUE" is accepted, while "yes" or "tRUE" gives nullopt, which the
// caller reports instead of taking it as false.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string> args) {
  CommandLine out;
  for (const std::string& arg : args) {
    // Two characters at least, so body.front() has something to read once the first dash is
    // dropped.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" alone included)
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body.front() == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the options
    }
    // Up to two dashes are gone by now, so this catches "---x" and "-=x".
    if (body.front() == '-' || body.front() == '=') {
      return fail("bad flag syntax: " + arg, ErrorKind::Invalid);
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // "-browser=false" splits into "browser" and "false". "-browser=" has an empty value, which
    // parseBool refuses, while plain "-browser" has none and means true.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      if (o.name == name) option = &o;
    }
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        // Returns at once, so the arguments after it are not checked.
        out.help = true;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name), ErrorKind::Invalid);
    }
    bool flag = true;
    if (value) {
      auto parsed = parseBool(*value);
      if (!parsed) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -" +
                        std::string(name) + ": parse error",
                    ErrorKind::Invalid);
      }
      flag = *parsed;
    }
    // A repeated option overwrites the earlier one, so the last one wins.
    out.*(option->field) = flag;
  }
  return out;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Option& o : kOptions) {
    text += "  -" + std::string(o.name) + "\n    \t" + std::string(o.description) + "\n";
  }
  return text;
}

}  // namespace orvo
