/*
 * Passes the service's state to libsystemd and turns its C return codes into intervals,
 * descriptors and errors.
 */
#include "service/systemd.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>

namespace orvo::service::systemd {

// The copy gives sd_notify the terminating zero that a string_view may lack.
void notify(std::string_view state) { ::sd_notify(0, std::string(state).c_str()); }

std::chrono::microseconds watchdogInterval() {
  std::uint64_t usec = 0;
  // An error and an unset watchdog both come out as 0.
  if (::sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

Result<int> listeningSocket() {
  // Unset: the variables are for this process only, not for the game server it starts.
  const int count = ::sd_listen_fds(1);
  if (count < 0) return fail("cannot read the sockets systemd handed over", ErrorKind::Io);
  if (count == 0) return -1;
  if (count > 1) {
    return fail("systemd handed over " + std::to_string(count) + " sockets; the service takes one (one ListenStream=)",
                ErrorKind::Invalid);
  }
  const int fd = SD_LISTEN_FDS_START;
  // AF_UNSPEC takes IPv4 and IPv6, the 1 asks for a listening socket and port 0 allows any port; a
  // check that itself fails (negative) is refused too.
  if (::sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    return fail("the socket systemd handed over is not a listening TCP socket", ErrorKind::Invalid);
  }
  return fd;
}

}  // namespace orvo::service::systemd
