#pragma once

#include "client/app.h"
#include "client/shell/bridge.h"

namespace orvo {

// Binds the methods of `App` that the pages call; `app` must outlive the bridge's calls.
void bindApp(shell::Bridge& bridge, App& app);

}  // namespace orvo
