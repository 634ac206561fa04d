/*
 * Reads JSON text in order of cost: length, then shape, then the parse, each failure returning
 * early.
 */
#include "base/json_read.h"

#include <string>

namespace orvo {

Result<nlohmann::json> readJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.bytes) {
    return fail("JSON of more than " + std::to_string(limits.bytes) + " bytes", ErrorKind::Invalid);
  }
  if (auto shape = checkJsonShape(text, limits); !shape) return fail(shape.error());
  // With exceptions off (false), malformed text gives a discarded value, hence the check that
  // follows.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON", ErrorKind::Invalid);
  return j;
}

}  // namespace orvo
