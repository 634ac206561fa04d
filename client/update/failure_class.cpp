/*
 * Sorts an error into one label by its kind and by phrases in its text or its causes' texts. The
 * first match wins, so the order of the tests matters: a Network error wrapping "No space left"
 * counts as disk-full.
 */
#include "client/update/failure_class.h"

#include <initializer_list>
#include <string_view>

namespace orvo {
namespace {

// Whether the error or one it wraps says one of `words`: the engine's own texts and the system's.
bool mentions(const Error& e, std::initializer_list<std::string_view> words) {
  for (const Error* at = &e; at; at = at->cause()) {
    for (auto w : words) {
      // The search is case-sensitive and matches anywhere in the text, so rewording a message
      // elsewhere can change its label.
      if (at->text().find(w) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

std::string failureClass(const Error& error) {
  if (is(error, ErrorKind::Untrusted)) return "untrusted";
  if (mentions(error, {"checksum mismatch", "does not match its SHA-256",
                       "larger than its manifest size"})) {
    return "integrity";
  }
  if (mentions(error, {"Not enough free space", "No space left", "not enough space on the disk"}))
    return "disk-full";
  if (mentions(error, {"another program holds it", "being used by another process"}))
    return "file-held";
  if (mentions(error, {"Permission denied", "Access is denied", "cannot be written",
                       "Operation not permitted"})) {
    return "permission";
  }
  if (is(error, ErrorKind::Network) ||
      mentions(error, {"failed to send request", "server returned status code"})) {
    return "network";
  }
  return "other";
}

}  // namespace orvo
