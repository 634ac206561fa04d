/*
 * Turns a TOML file into flat (name, value) text pairs. The file is read whole and parsed, then
 * each top-level key is checked against `known` and its value made text. The first fault ends the
 * work with an error, so a caller gets all the pairs or none.
 */
#include "service/service_config.h"

#include <toml++/toml.h>

#include <sstream>

#include "base/path_text.h"
#include "base/platform/files.h"

namespace orvo::service {

Result<std::vector<std::pair<std::string, std::string>>> readConfigFile(const std::filesystem::path& file,
                                                                         const std::set<std::string>& known) {
  auto text = platform::readFile(file);
  if (!text) return fail(text.error());
  toml::table table;
  try {
    table = toml::parse(*text, pathText(file));
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << pathText(file) << ": " << e.description() << " at line " << e.source().begin.line;
    return fail(out.str(), ErrorKind::Invalid);
  }
  std::vector<std::pair<std::string, std::string>> options;
  const auto wrong = [&](std::string_view key, std::string_view what) {
    return Error(pathText(file) + ": " + std::string(key) + " " + std::string(what), ErrorKind::Invalid);
  };
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (!known.contains(name)) return fail(wrong(name, "is not an option of serve"));
    // value_exact converts nothing: 8080 becomes "8080", while 1.5, true or a date gives none and
    // is refused by the code below.
    const auto value = [&](const toml::node& n) -> std::optional<std::string> {
      if (auto s = n.value_exact<std::string>()) return *s;
      if (auto i = n.value_exact<std::int64_t>()) return std::to_string(*i);
      return std::nullopt;
    };
    if (const toml::array* list = node.as_array()) {
      // ["a", "b"] gives two pairs under the same name; an empty list gives none, as if the key
      // were absent.
      for (const auto& item : *list) {
        auto v = value(item);
        if (!v) return fail(wrong(name, "must list texts"));
        options.emplace_back(name, *v);
      }
    } else if (auto v = value(node)) {
      options.emplace_back(name, *v);
    } else {
      return fail(wrong(name, "must be a text or a whole number"));
    }
  }
  return options;
}

}  // namespace orvo::service
