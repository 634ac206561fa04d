#pragma once

// JSON that came from outside the process (a peer's answer, a request body, a file another
// program or user may have written) is read only through here: its shape is checked before a
// parser builds it, so no text can make the parser, the copy or the free of the result recurse
// or work out of all proportion to what it is.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_shape.h"
#include "base/result.h"

namespace orvo {

// The document in `text`, refused (ErrorKind::Invalid) when it is past `limits` or is not JSON;
// the error says which. Trailing whitespace only after the document.
[[nodiscard]] Result<nlohmann::json> readJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace orvo
