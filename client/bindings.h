#pragma once

#include "client/app.h"
#include "client/shell/bridge.h"
#include "client/game/launcher.h"
#include "client/update/updater.h"

namespace orvo {

// Binds the methods of `App` that the pages call; `app` must outlive the bridge's calls.
void bindApp(shell::Bridge& bridge, App& app);

// Binds the game-run methods of `App` (GameIsReady, LaunchGame) to the supervisor.
void bindGame(shell::Bridge& bridge, GameSupervisor& supervisor);

// Binds the methods of `Updater` that the pages call.
void bindUpdater(shell::Bridge& bridge, Updater& updater);

}  // namespace orvo
