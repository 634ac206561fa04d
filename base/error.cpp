/*
 * Links errors into chains and searches them by kind.
 */
#include "base/result.h"

namespace orvo {

Error wrap(std::string_view prefix, Error cause) {
  // Reads the text and kind before the next statement moves the cause away.
  Error e(std::string(prefix) + cause.text(), cause.kind());
  e.m_cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->kind() == kind) return true;
  }
  return false;
}

}  // namespace orvo
