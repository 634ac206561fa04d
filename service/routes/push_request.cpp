/*
 * Turns the body of a build machine's push request into values the publish routes can work with.
 * readPushBody parses the text under fixed limits and insists on an object; pushedRelease then
 * builds a PushedRelease from that object, while textList picks out plain lists of strings. A body
 * or release that cannot be read comes back as an Invalid error, which the routes answer with a
 * bad request.
 */
#include "service/routes/push_request.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/json_read.h"
#include "models/version_info.h"
#include "service/channels.h"

namespace orvo::service {

using json = nlohmann::json;

std::vector<std::string> textList(const json& doc, const char* key) {
  std::vector<std::string> out;
  // The contains test has to come first: operator[] on a const json with a missing key is
  // undefined behaviour.
  if (!doc.contains(key) || !doc[key].is_array()) return out;
  for (const auto& v : doc[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

namespace {

// A whole number that fits `T`: a fraction or one out of range is refused, not cast (which is
// undefined for a fraction out of range, and a silent change of value for the rest).
template <class T>
T whole(const json& value, const char* what) {
  // The parser stores a non-negative number as unsigned and a negative one as signed, so each is
  // compared in its own type: for int, 3000000000 is refused, and so is 1.0, a float.
  const bool fits =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
          : value.is_number_integer() &&
                value.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                value.get<std::int64_t>() <= std::numeric_limits<T>::max();
  if (!fits) throw std::invalid_argument(std::string(what) + " is not a whole number in range");
  return static_cast<T>(value.is_number_unsigned()
                            ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                            : value.get<std::int64_t>());
}

// A file's mode as manifests write it (a sign or a letter is no mode; stoul took "-1").
std::uint32_t mode(const std::string& text) {
  auto parsed = models::parseOctal(text);
  if (!parsed) throw std::invalid_argument("permissions " + parsed.error().text());
  return *parsed;
}

}  // namespace

// The json accessors, whole and mode all report by throwing; the one catch turns that into an
// error value.
Result<PushedRelease> pushedRelease(const json& doc) {
  try {
    PushedRelease r;
    r.target = doc.at("target").get<std::string>();
    r.version = doc.at("version").get<std::string>();
    r.channel = doc.value("channel", std::string(kLiveChannel));
    r.percent = doc.contains("percent") ? whole<int>(doc["percent"], "percent") : 100;
    r.is_private = doc.value("private", false);
    r.signed_targets = doc.value("targets", "");
    for (const auto& f : doc.at("files")) {
      PushedFile file{f.at("path").get<std::string>(),
                      whole<std::int64_t>(f.at("size"), "a file's size"),
                      f.at("hash").get<std::string>(),
                      mode(f.value("permissions", "644")),
                      {}};
      // Stricter than textList: an entry that is not a string refuses the whole release.
      if (f.contains("chunks")) file.chunks = f["chunks"].get<std::vector<std::string>>();
      r.files.push_back(std::move(file));
    }
    return r;
  } catch (const std::exception& e) {
    return fail(std::string("the release is not readable: ") + e.what(), ErrorKind::Invalid);
  }
}

Result<json> readPushBody(std::string_view body) {
  auto read = readJson(body, {.depth = 16, .members = 1024, .values = 1 << 24, .bytes = 64 << 20});
  if (!read) return fail("the body is refused: " + read.error().text(), ErrorKind::Invalid);
  // releasesMissingRoute calls doc.value outside any try block, and that throws on anything but an
  // object.
  if (!read->is_object()) return fail("the body is not a JSON object", ErrorKind::Invalid);
  return std::move(*read);
}

}  // namespace orvo::service
