/*
 * Turns manifests from JSON into structs and back, and prints them for the log. Both ways in, from
 * text and from the installed file, bound the JSON by the same limits and then share one chain of
 * readers: manifest, file list, entry, octal mode. The first error anywhere in that chain ends the
 * read, so a caller gets a whole manifest or none. Absent and empty file lists are kept apart in
 * both directions.
 */
#include "models/version_info.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "base/json_read.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/clock.h"
#include "base/platform/files.h"

namespace orvo::models {
namespace {

using nlohmann::json;

// Writes no leading zero, so 0644 becomes "644", which parseOctal reads back to the same value.
// The longest 32-bit value takes 11 digits and fits the buffer.
std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

Error typeError(const char* key, const char* want, const json& got) {
  return Error(std::string("json: cannot unmarshal ") + got.type_name() + " into field \"" + key +
                   "\" of type " + want,
               ErrorKind::Invalid);
}

void stderrLine(const std::string& text) {
  const auto local = platform::localTime(static_cast<std::int64_t>(std::time(nullptr)));
  char stamp[32];
  // The format ends in a space, which is why the print below puts nothing between stamp and text.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local.fields);
  std::fprintf(stderr, "%s%s\n", stamp, text.c_str());
}

}  // namespace

// Empty text is an error, not zero, so an entry without permissions is refused. "755" runs through
// 7, 61 and 493.
Result<std::uint32_t> parseOctal(std::string_view text) {
  if (text.empty())
    return fail("strconv.ParseUint: parsing \"\": invalid syntax", ErrorKind::Invalid);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return fail("strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax",
                  ErrorKind::Invalid);
    }
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit: the value before a step fits 32 bits, so the 64-bit step can't wrap
    // however long the text is. "40000000000" is the first value refused.
    if (value > 0xFFFFFFFFull) {
      return fail("strconv.ParseUint: parsing \"" + std::string(text) + "\": value out of range",
                  ErrorKind::Invalid);
    }
  }
  return static_cast<std::uint32_t>(value);
}

json toJson(const FileInfo& f) {
  return {{"hash", f.checksum}, {"path", f.path}, {"permissions", octal(f.permissions)},
          {"size", f.size}};
}

json toJson(const VersionInfo& v) {
  // Stays null for an absent list, while a list that is present but empty is written as [].
  json files = nullptr;
  if (v.files) {
    files = json::array();
    for (const auto& f : *v.files) files.push_back(toJson(f));
  }
  return {{"files", std::move(files)}, {"version", v.version}};
}

std::string toJsonText(const VersionInfo& v) {
  // Bytes that are not UTF-8 come out as the replacement character; the default handler would
  // throw on them.
  return toJson(v).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<FileInfo> fileInfoFromJson(const json& j) {
  if (!j.is_object()) return fail(typeError("files", "FileInfo", j));
  FileInfo f;
  std::string permissions;
  // The three text members share one rule: missing or null leaves the field empty, and another
  // type fails.
  for (auto [key, out] : {std::pair{"path", &f.path}, {"hash", &f.checksum}, {"permissions", &permissions}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(typeError(key, "string", *it));
    *out = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail(typeError("size", "int64", *it));
    // The parser holds non-negative numbers as unsigned, and one above INT64_MAX would turn
    // negative in the conversion below. A size written as -5 is held as signed and is caught after
    // it.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      return fail(typeError("size", "int64", *it));
    }
    f.size = it->get<std::int64_t>();
    if (f.size < 0) {
      return fail("size of " + f.path + " is negative: " + std::to_string(f.size), ErrorKind::Invalid);
    }
  }
  // Runs even when the member was missing, as parseOctal then refuses the empty text.
  auto mode = parseOctal(permissions);
  if (!mode) {
    stderrLine("Error parsing permissions " + permissions + " for file " + f.path + ": " +
               mode.error().text());
    return fail(mode.error());
  }
  f.permissions = *mode;
  return f;
}

// One bad entry fails the whole list, so no caller goes on with a part of it.
Result<std::vector<FileInfo>> fileListFromJson(const json& j) {
  std::vector<FileInfo> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail(typeError("files", "[]FileInfo", j));
  for (const auto& item : j) {
    auto f = fileInfoFromJson(item);
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

Result<VersionInfo> versionInfoFromJson(const json& j) {
  if (!j.is_object()) return fail(typeError("", "VersionInfo", j));
  VersionInfo v;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(typeError("version", "string", *it));
    v.version = it->get<std::string>();
  }
  // Null is skipped here because fileListFromJson would make it an empty list, and the manifest
  // would lose the difference from an absent one.
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    auto files = fileListFromJson(*it);
    if (!files) return fail(files.error());
    v.files = std::move(*files);
  }
  return v;
}

namespace {

// A manifest names every file of a release, each an object of a few members.
constexpr JsonLimits kManifestLimits{
    .depth = 16, .members = 1024, .values = 1 << 24, .bytes = 1 << 30};

}  // namespace

Result<VersionInfo> parseVersionInfo(std::string_view text) {
  // The limits are applied before the parser builds any values from the text.
  if (auto shape = checkJsonShape(text, kManifestLimits); !shape)
    return fail(wrap("manifest refused: ", shape.error()));
  // Only the first value counts; trailing content is not looked at.
  json j;
  try {
    // The stream operator stops after one value, where json::parse would refuse text that follows
    // it. Malformed JSON throws and is turned into an error below.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const json::exception& e) {
    return fail(e.what(), ErrorKind::Invalid);
  }
  return versionInfoFromJson(j);
}

// Bits 31 down to 19 each add their own letter, and the low nine give the rwx triplets; bits 9 to
// 18 are not shown. 0644 gives "-rw-r--r--", and bit 31 with 0755 gives "drwxr-xr-x".
std::string modeString(std::uint32_t mode) {
  static constexpr char kTypes[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (mode & (1u << (31 - i))) out += kTypes[i];
  }
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

std::string toText(const VersionInfo& v) {
  std::string out = "{" + v.version + " [";
  // An absent list prints as [] just like an empty one, so this text can't tell them apart.
  if (v.files) {
    for (std::size_t i = 0; i < v.files->size(); ++i) {
      const FileInfo& f = (*v.files)[i];
      if (i) out += " ";
      out += "{" + f.path + " " + std::to_string(f.size) + " " + f.checksum + " " +
             modeString(f.permissions) + "}";
    }
  }
  return out + "]}";
}

Result<VersionInfo> loadLocalVersion(const std::filesystem::path& folder) {
  const std::filesystem::path path = (folder / "version.json").lexically_normal();
  log::debug("Loading local version from: " + pathText(path));
  // Read as a file only: a FIFO or a device in its place is refused, never waited on.
  auto text = platform::readFile(path);
  if (!text) {
    // Only a missing file means that nothing is installed. Another failure, such as denied access,
    // is passed on, so that an existing install isn't taken for none.
    if (is(text.error(), ErrorKind::NotFound)) return VersionInfo{};
    return fail(text.error());
  }
  // Unlike a missing file, one that is there but malformed is an error.
  auto j = readJson(*text, kManifestLimits);
  if (!j) return fail(wrap("the installed manifest is not readable: ", j.error()));
  auto v = versionInfoFromJson(*j);
  if (!v) return v;
  log::debug("Local version info: " + toText(*v));
  return v;
}

}  // namespace orvo::models
