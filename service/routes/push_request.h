#pragma once

// A build machine's push requests as the publish routes read them: the body, then the release
// it describes.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/release_uploads.h"

namespace orvo::service {

// The body: a JSON object, read within the limits of a release's list of files and chunks (many
// values, a few levels deep).
[[nodiscard]] Result<nlohmann::json> readPushBody(std::string_view body);

// The release a publish request names; ErrorKind::Invalid when a field is missing or of the
// wrong type.
[[nodiscard]] Result<PushedRelease> pushedRelease(const nlohmann::json& doc);

// The texts of the list `key` (none when it is not a list; what is not a text left out).
[[nodiscard]] std::vector<std::string> textList(const nlohmann::json& doc, const char* key);

}  // namespace orvo::service
