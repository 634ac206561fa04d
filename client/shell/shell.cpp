/*
 * Gives each dialog kind a lowercase word; a value outside the enum comes out as "info".
 */
#include "client/shell/shell.h"

namespace orvo::shell {

std::string_view dialogKindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info: return "info";
    case DialogKind::Warning: return "warning";
    case DialogKind::Error: return "error";
    case DialogKind::Question: return "question";
  }
  return "info";
}

}  // namespace orvo::shell
