#pragma once

// What the service tells systemd and takes from it, through libsystemd: its state (ready,
// reloading, stopping, the watchdog's ping) and the listening socket of socket activation. Off
// systemd all of it does nothing.

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace orvo::service::systemd {

// Sends one state line ("READY=1", ...) when systemd asked for it (NOTIFY_SOCKET).
void notify(std::string_view state);

// The watchdog interval systemd set for this process (WatchdogSec=), or 0.
[[nodiscard]] std::chrono::microseconds watchdogInterval();

// The listening socket systemd handed over (LISTEN_FDS, for this process), or -1 when none. More
// than one, or one that is not a listening TCP socket, is refused.
[[nodiscard]] Result<int> listeningSocket();

}  // namespace orvo::service::systemd
