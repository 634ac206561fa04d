#include "client/shell/session_end.h"

namespace orvo::shell {

// A session's end reaches a Linux program as SIGTERM or SIGHUP, which the shells handle.
void onSessionEnd(std::function<void()>) {}

}  // namespace orvo::shell
