#pragma once

// How deep and how wide a JSON text is, told by one pass over its characters before any parser
// builds it: a document nested thousands deep, or an object of a million keys, costs a parser (and
// whatever copies or frees the result) stack or time out of all proportion to its size.

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace orvo {

struct JsonLimits {
  std::size_t depth = 64;        // arrays and objects inside one another
  std::size_t members = 1024;    // keys of one object
  std::size_t values = 1 << 22;  // values in the whole text
  std::size_t bytes = 64 << 20;  // the text's length (readJson)
};

// Refuses (ErrorKind::Invalid) a text past one of the limits, naming which. Says nothing else of
// the text: a malformed one within the limits passes, for the parser to refuse.
[[nodiscard]] Result<void> checkJsonShape(std::string_view text, const JsonLimits& limits);

}  // namespace orvo
