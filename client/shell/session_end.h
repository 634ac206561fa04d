#pragma once

// The end of the user's session (log-off, shut-down) or of the console the launcher was started
// from: Windows ends the process soon after telling it, so the launcher must shut down cleanly
// (hook, lock) before it answers. Elsewhere the shells' signal handling covers the same ground.

#include <functional>

namespace orvo::shell {

// The name of the hidden window that receives Windows' session-end messages.
inline constexpr const wchar_t* kSessionWindowClass = L"OrvoUpdaterClientSession";

// From now on, `end` runs when the session or console ends; it returns once the launcher has
// shut down.
void onSessionEnd(std::function<void()> end);

}  // namespace orvo::shell
