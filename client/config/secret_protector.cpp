/*
 * Recognises a sealed value by its prefix alone, without decoding it.
 */
#include "client/config/secret_protector.h"

namespace orvo::config {

bool SecretProtector::isProtected(std::string_view text) { return text.starts_with(kMark); }

}  // namespace orvo::config
