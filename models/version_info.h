#pragma once

// Manifests: which version of an update target is meant and which files make it up. One JSON
// form serves the service's answers, the installed version.json and the pages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvo::models {

struct FileInfo {
  std::string path;      // relative to the target folder, "/" or "\" between folders
  std::int64_t size = 0;  // bytes
  std::string checksum;  // SHA-256, 64 lower-case hex digits ("hash" in JSON)
  std::uint32_t permissions = 0;  // file mode; an octal string in JSON

  bool operator==(const FileInfo&) const = default;
};

struct VersionInfo {
  std::string version;
  std::optional<std::vector<FileInfo>> files;  // absent: "files" is null or missing

  bool operator==(const VersionInfo&) const = default;
};

// Compact JSON with keys in byte order: "hash", "path", "permissions", "size".
[[nodiscard]] nlohmann::json toJson(const FileInfo& f);
// Compact JSON with keys "files" (null when absent) and "version".
[[nodiscard]] nlohmann::json toJson(const VersionInfo& v);
[[nodiscard]] std::string toJsonText(const VersionInfo& v);

// Reads one entry. A bad permissions text also writes a dated line to standard error.
[[nodiscard]] Result<FileInfo> fileInfoFromJson(const nlohmann::json& j);
// Reads a manifest: missing keys stay empty, unknown keys are ignored, wrong types fail.
[[nodiscard]] Result<VersionInfo> versionInfoFromJson(const nlohmann::json& j);
// Reads the first JSON value of `text` as a manifest; anything after it is ignored.
[[nodiscard]] Result<VersionInfo> parseVersionInfo(std::string_view text);
// Reads a list of entries, as the pages send it back (null reads as no list).
[[nodiscard]] Result<std::vector<FileInfo>> fileListFromJson(const nlohmann::json& j);

// The mode as ten characters: a type letter (or "-") and three rwx triplets.
[[nodiscard]] std::string modeString(std::uint32_t mode);
// A file mode written in octal digits, as manifests and push requests carry it.
[[nodiscard]] Result<std::uint32_t> parseOctal(std::string_view text);
// The default text form: "{version [{path size hash mode} ...]}".
[[nodiscard]] std::string toText(const VersionInfo& v);

// The installed manifest of a target: "version.json" in `folder` (empty: the working
// directory). A missing file gives an empty manifest; anything else that fails is returned.
[[nodiscard]] Result<VersionInfo> loadLocalVersion(const std::filesystem::path& folder);

}  // namespace orvo::models
