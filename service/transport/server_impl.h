#pragma once

// The state the service's network threads share: its options, the connection caps, the TLS
// context new connections take, the stores and the game server; and the network threads.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/logging/log.h"
#include "base/rate_pace.h"
#include "service/game_server.h"
#include "service/metrics.h"
#include "service/routes/open_content.h"
#include "service/server.h"
#include "service/stores.h"
#include "service/transport/metrics_listener.h"

namespace orvo::service {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One network thread: its own I/O context, which runs every connection it accepted, so a
// connection's work never crosses threads or waits on a strand.
struct Worker {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Waits before the next accept while the process has no descriptor left for one.
  asio::steady_timer accept_pause{ioc};
  bool accept_paused = false;   // logged once for each time it runs out
  bool accept_stopped = false;  // at the overall cap (guarded by the connections mutex)
  asio::executor_work_guard<asio::io_context::executor_type> busy{ioc.get_executor()};
};

// Accepts on a worker's listening socket until the overall cap stops it, starting a session for
// each connection; and the session of one counted connection.
void acceptLoop(Server::Impl& s, Worker& w);
void startSession(Server::Impl& s, tcp::socket socket, const std::string& address);

struct Server::Impl {
  ServerOptions options;
  // The link the service stands in for (--answer-rate): the bodies of file and content answers
  // share it.
  RatePace answer_pace;
  // Open connections, overall and per client address (before the workers: sessions that they
  // destroy last give their slots back here). At the overall cap the accept loops stop
  // (new connections wait in the kernel's queue) until one ends; a client address at its cap has
  // further connections closed at once, so one client cannot take every slot.
  std::mutex connections_mutex;
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> connections_by_address;
  // Connections in the middle of a request's header, per client address: one that trickles its
  // header holds its slot for the whole header deadline, so each address may have only a share
  // of the slots so (a client sends a whole header in one go; a school behind one address has
  // many players, each in a header for a moment).
  std::unordered_map<std::string, std::size_t> headers_by_address;
  bool header_share_logged = false;
  bool cap_logged = false;  // at the overall cap, logged once each time it is reached
  struct Parked {
    tcp::socket socket;
    std::string address;
    Worker* worker;
  };
  std::deque<Parked> parked;
  bool stopped = false;  // the workers have ended
  std::chrono::steady_clock::time_point address_cap_logged{};  // logged at most once a minute

  // The TLS context new connections take; SIGHUP puts a new one in place (a connection keeps the
  // one it began with).
  std::mutex tls_mutex;
  std::shared_ptr<ssl::context> tls;
  bool tls_on = false;
  // Answers being read or sent (a request read and its answer not yet written whole). After
  // SIGTERM no connection is accepted and idle ones are closed; the service ends once this is 0.
  std::atomic<int> answering{0};
  std::atomic<bool> draining{false};
  Stores stores;
  Metrics metrics;
  std::unique_ptr<GameServer> game_server;
  OpenContent open_content;
  // Last, so that they go first: the sessions they still hold use everything above.
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<MetricsListener> metrics_listener;
  std::optional<asio::signal_set> signals;
  std::optional<asio::signal_set> hangups;
  std::optional<asio::steady_timer> drain_timer;
  std::optional<asio::steady_timer> watchdog_timer;

  explicit Impl(ServerOptions o)
      : options(std::move(o)), answer_pace(options.answer_rate, std::chrono::milliseconds(10)) {}

  std::shared_ptr<ssl::context> currentTls() {
    std::lock_guard lock(tls_mutex);
    return tls;
  }

  void notify(std::string_view state) {
    if (options.notify) options.notify(state);
  }

  enum class Claim { Taken, AddressFull, AllFull };

  // Counts a connection from `address`, unless that address or the service is at its cap.
  Claim claimConnection(const std::string& address) {
    std::lock_guard lock(connections_mutex);
    return claimLocked(address);
  }

  Claim claimLocked(const std::string& address) {
    if (options.max_connections != 0 && connections >= options.max_connections) return Claim::AllFull;
    std::size_t& mine = connections_by_address[address];
    if (options.max_connections_per_address != 0 && mine >= options.max_connections_per_address) {
      const auto now = std::chrono::steady_clock::now();
      if (now - address_cap_logged >= std::chrono::minutes(1)) {
        address_cap_logged = now;
        log::warn("Closing connections over the cap for one client address")
            .str("address", address)
            .num("cap", static_cast<std::int64_t>(options.max_connections_per_address));
      }
      return Claim::AddressFull;
    }
    ++mine;
    ++connections;
    return Claim::Taken;
  }

  // The connections of one address that may be reading a header at once: a sixty-fourth of the
  // slots, so that some dozens of addresses cannot hold them all. None behind a proxy (no cap per
  // address), where every client has the proxy's address and the proxy reads their headers.
  [[nodiscard]] std::size_t headerShare() const {
    if (options.max_connections == 0 || options.max_connections_per_address == 0) return 0;
    return std::max<std::size_t>(1, options.max_connections / 64);
  }

  // Counts a connection of `address` as reading a header, unless the address has its share.
  bool claimHeader(const std::string& address) {
    std::lock_guard lock(connections_mutex);
    const std::size_t share = headerShare();
    std::size_t& mine = headers_by_address[address];
    if (share != 0 && mine >= share) {
      if (!std::exchange(header_share_logged, true)) {
        log::warn("Closing connections of one client address that hold back their request headers")
            .str("address", address)
            .num("share", static_cast<std::int64_t>(share));
      }
      return false;
    }
    ++mine;
    return true;
  }

  void releaseHeader(const std::string& address) {
    std::lock_guard lock(connections_mutex);
    if (auto it = headers_by_address.find(address);
        it != headers_by_address.end() && --it->second == 0) {
      headers_by_address.erase(it);
      header_share_logged = false;
    }
  }

  // A connection accepted by one worker while another reached the overall cap: it waits here,
  // unserved, for the next free slot (at most one per worker, whose loop then stops).
  void park(tcp::socket socket, std::string address, Worker& w) {
    std::lock_guard lock(connections_mutex);
    parked.push_back({std::move(socket), std::move(address), &w});
    w.accept_stopped = true;
  }

  void releaseConnection(const std::string& address) {
    std::vector<Worker*> resume;
    {
      std::lock_guard lock(connections_mutex);
      if (auto it = connections_by_address.find(address); it != connections_by_address.end() && --it->second == 0) {
        connections_by_address.erase(it);
      }
      --connections;
      cap_logged = false;
      if (stopped) return;  // the workers are going, with what they hold
      // A waiting connection takes the slot first; only then may the workers accept again.
      while (!parked.empty()) {
        Parked p = std::move(parked.front());
        parked.pop_front();
        const Claim claim = claimLocked(p.address);
        Worker* w = p.worker;
        asio::post(w->ioc, [this, p = std::move(p), claim]() mutable {
          if (claim == Claim::Taken) return startSession(*this, std::move(p.socket), p.address);
          beast::error_code ignored;
          p.socket.close(ignored);
        });
        if (claim == Claim::Taken) return;
      }
      for (auto& w : workers) {
        if (std::exchange(w->accept_stopped, false)) resume.push_back(w.get());
      }
    }
    for (Worker* w : resume) {
      if (!w->ioc.stopped()) asio::post(w->ioc, [this, w] { acceptLoop(*this, *w); });
    }
  }

  // False, and the worker's loop marked as stopped, when the overall cap is reached.
  bool mayAccept(Worker& w) {
    std::lock_guard lock(connections_mutex);
    if (options.max_connections == 0 || connections < options.max_connections) return true;
    if (!std::exchange(cap_logged, true)) {
      log::warn("At the connection cap, new connections wait until one ends")
          .num("cap", static_cast<std::int64_t>(options.max_connections));
    }
    w.accept_stopped = true;
    return false;
  }

  bool originAllowed(std::string_view origin) const {
    if (origin == "orvo://app") return true;
    for (std::string_view loopback : {"http://127.0.0.1:", "http://localhost:", "https://127.0.0.1:",
                                      "https://localhost:"}) {
      if (origin.starts_with(loopback)) {
        auto port = origin.substr(loopback.size());
        if (!port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return true;
        }
      }
    }
    for (const auto& o : options.allowed_origins) {
      if (origin == o) return true;
    }
    return false;
  }

  Result<std::optional<KeyGrant>> grant(std::string_view key) { return stores.keys->verify(key); }
};

}  // namespace orvo::service
