#pragma once

// The update service's HTTP and WebSocket server on one port, TLS when given a certificate.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/content_access.h"
#include "service/health/health_rule.h"

namespace orvo::service {

struct ServerOptions {
  std::filesystem::path data;  // with `database`: only the blobs, a folder every instance sees
  std::string database;        // a PostgreSQL address shared by every instance; empty: none
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // The metrics address (/metrics, /healthz, /readyz without a key), when `metrics` is set.
  bool metrics = false;
  std::string metrics_host = "127.0.0.1";
  std::uint16_t metrics_port = 0;  // 0: any free port
  std::filesystem::path tls_cert;  // both set: HTTPS and WSS only
  std::filesystem::path tls_key;
  std::string game_server_cmd;
  // Browser origins besides the launcher's own ("orvo://app" and pages on the loopback
  // interface) that may read the control answers and open the output stream.
  std::vector<std::string> allowed_origins;
  std::chrono::seconds heartbeat{30};  // a binary message on the output stream, answered empty
  unsigned threads = 2;
  // Open connections at once: overall (more wait in the kernel's queue) and from one client
  // address (more are closed at once). 0: no cap. Behind a proxy every client has the proxy's
  // address; set the second to 0 there and let the proxy cap per client.
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_address = 256;
  // Proxies whose X-Forwarded-For names the client (their own address, as the connection shows it).
  std::vector<std::string> trusted_proxies;
  // When a staged rollout is paused for how its release fares.
  HealthRule health;
  // Who may fetch content by its hash, and the content hosts launchers are told of.
  ContentAccess content;
  // Held before every answer: a far-away service, for measuring clients against one. 0: none.
  std::chrono::milliseconds answer_delay{0};
  // Bytes a second that the bodies of file and content answers take together, as a link of that
  // speed would carry them: for measuring clients over one. 0: as fast as they go.
  std::int64_t answer_rate = 0;
  // A listening socket handed over (systemd's socket activation); `host` and `port` then go unused.
  int listen_fd = -1;
  // On SIGTERM or SIGINT the service stops accepting and gives the answers it is sending this long
  // to finish (a large download included), then ends.
  std::chrono::seconds stop_timeout{30};
  // Told of the service's state, for a service manager: "READY=1", "STOPPING=1", "RELOADING=1",
  // "WATCHDOG=1" (at half of `watchdog`, when that is set).
  std::function<void(std::string_view)> notify;
  std::chrono::microseconds watchdog{0};
  // On SIGHUP: the options as they now stand (the configuration read again). The TLS certificate
  // and key are read again from their files, and the connection caps taken; a pair that does not
  // load is refused with an error in the log, and the one in use kept.
  std::function<Result<ServerOptions>()> reload;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> create(ServerOptions options);
  ~Server();

  [[nodiscard]] std::uint16_t port() const;
  // The metrics address's port; 0 without one.
  [[nodiscard]] std::uint16_t metricsPort() const;
  [[nodiscard]] bool tls() const;
  // Serves until stop(), or SIGINT/SIGTERM and the answers then running (stop_timeout at most).
  void run();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  void drain();
  void drainCheck();
  void keepWatchdog();
  void awaitHangup();
  void reload();
  std::unique_ptr<Impl> m_impl;
  std::chrono::steady_clock::time_point m_drain_deadline;
};

}  // namespace orvo::service
