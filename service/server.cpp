#include "service/server.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging/log.h"
#include "service/readiness.h"
#include "service/transport/connection_slot.h"
#include "service/transport/http_session.h"
#include "service/transport/server_impl.h"
#include "service/transport/tls_stream.h"

namespace orvo::service {

void acceptLoop(Server::Impl& s, Worker& w) {
  if (!w.acceptor.is_open() || !s.mayAccept(w)) return;  // at the cap: the connection that ends next starts the loop again
  w.acceptor.async_accept([&s, &w](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors the waiting connection stays in the queue, and an accept at once would
      // fail again at once: a spinning loop that starves the connections being served. Pause,
      // so those finish and give their descriptors back.
      if (!std::exchange(w.accept_paused, true)) {
        log::warn("Cannot accept connections now, pausing until descriptors are free").str("error", ec.message());
      }
      w.accept_pause.expires_after(std::chrono::milliseconds(100));
      w.accept_pause.async_wait([&s, &w](beast::error_code wait_ec) {
        if (!wait_ec) acceptLoop(s, w);
      });
      return;
    }
    if (ec) {
      if (ec != asio::error::operation_aborted) acceptLoop(s, w);
      return;
    }
    w.accept_paused = false;
    beast::error_code address_ec;
    const auto peer = socket.remote_endpoint(address_ec);
    const std::string address = address_ec ? std::string() : peer.address().to_string();
    switch (s.claimConnection(address)) {
      case Server::Impl::Claim::AddressFull:
        socket.close(address_ec);
        break;
      case Server::Impl::Claim::AllFull:
        // The loop stays stopped; the connection that ends next serves this one.
        return s.park(std::move(socket), address, w);
      case Server::Impl::Claim::Taken:
        startSession(s, std::move(socket), address);
        break;
    }
    acceptLoop(s, w);
  });
}

void startSession(Server::Impl& s, tcp::socket socket, const std::string& address) {
  auto slot = std::make_shared<ConnectionSlot>(s, address);
  // Answers go out as soon as they are written; small ones are not held back for a delayed ACK.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  if (auto tls = s.currentTls()) {
    // The connection's TLS state holds its own reference to the context.
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(stream), tls->native_handle()), s, std::move(slot))
        ->run();
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(std::move(stream), s, std::move(slot))->run();
  }
}

namespace {

// Runs a thread's handlers until its context stops. The log events of the handlers that are ready
// together (a burst of requests) leave in one write, as a web server buffers its access log; none
// waits for more to come, since each batch ends once nothing else is ready.
void runHandlers(asio::io_context& ioc) {
  constexpr int kMostPerBatch = 64;
  for (;;) {
    log::Batch batch;
    if (ioc.run_one() == 0) return;
    for (int i = 1; i < kMostPerBatch && ioc.poll_one() != 0; ++i) {
    }
  }
}

// A server context with the certificate chain and key of `options`, which must belong together.
Result<std::shared_ptr<ssl::context>> tlsContext(const ServerOptions& options) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.tls_cert.string(), ec);
  if (!ec) tls->use_private_key_file(options.tls_key.string(), ssl::context::pem, ec);
  if (ec) return fail("TLS certificate or key unusable: " + ec.message(), ErrorKind::Invalid);
  if (::SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return fail("TLS certificate or key unusable: the key does not belong to the certificate", ErrorKind::Invalid);
  }
  // OpenSSL's own record buffers go back while a connection waits: thousands of kept-alive
  // launchers then cost the service little more than their sockets.
  ::SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  // sendfile has no MSG_NOSIGNAL: without this, a client that goes away in the middle of a
  // download would end the whole service.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection and every file being sent holds a descriptor: take all the system allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  std::error_code fs_ec;
  std::filesystem::create_directories(impl->options.data, fs_ec);
  if (fs_ec) return fail("create " + impl->options.data.string() + ": " + fs_ec.message(), ErrorKind::Io);
  auto stores = openStores({.data = impl->options.data, .database = impl->options.database, .follow_changes = true});
  if (!stores) return fail(stores.error());
  impl->stores = std::move(*stores);
  impl->game_server = std::make_unique<GameServer>(impl->options.game_server_cmd);

  if (!impl->options.tls_cert.empty() || !impl->options.tls_key.empty()) {
    auto tls = tlsContext(impl->options);
    if (!tls) return fail(tls.error());
    impl->tls = std::move(*tls);
    impl->tls_on = true;
  }

  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl->options.host, ec);
  if (ec) return fail("invalid listen address " + impl->options.host + ": " + ec.message(), ErrorKind::Invalid);
  tcp::endpoint endpoint(address, impl->options.port);
  // One listening socket, which every worker waits on: whichever is free first takes the next
  // connection, so a busy worker is not handed more (as the kernel's even spread by address would).
  for (unsigned i = 0; i < std::max(1u, impl->options.threads); ++i) {
    auto& w = *impl->workers.emplace_back(std::make_unique<Worker>());
    if (i == 0 && impl->options.listen_fd >= 0) {
      // Handed over by systemd: already bound and listening, perhaps on a port this user could
      // not bind.
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      if (::getsockname(impl->options.listen_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return fail("the listening socket handed over is unusable: " + std::string(std::strerror(errno)), ErrorKind::Io);
      }
      w.acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), impl->options.listen_fd, ec);
    } else if (i == 0) {
      w.acceptor.open(endpoint.protocol(), ec);
      if (!ec) w.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) w.acceptor.bind(endpoint, ec);
      if (!ec) w.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    } else {
      const int shared = ::fcntl(impl->workers.front()->acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (shared < 0) ec = beast::error_code(errno, boost::system::system_category());
      if (!ec) w.acceptor.assign(endpoint.protocol(), shared, ec);
    }
    if (ec) {
      return fail("cannot listen on " + impl->options.host + ":" + std::to_string(endpoint.port()) + ": " +
                      ec.message(),
                  ErrorKind::Io);
    }
  }
  if (impl->options.metrics) {
    Impl* state = impl.get();
    auto listener = MetricsListener::start(
        impl->options.metrics_host, impl->options.metrics_port, [state](const std::string& path) {
          const auto now = std::chrono::system_clock::now();
          if (path == "/metrics") {
            std::size_t open = 0;
            {
              std::lock_guard lock(state->connections_mutex);
              open = state->connections;
            }
            Metrics::Now figures = metricsNow(state->stores, open, now);
            figures.answering = state->answering.load();
            figures.ready = checkReady(state->stores, now).has_value();
            return MetricsListener::Answer{200, state->metrics.text(figures),
                                           "text/plain; version=0.0.4; charset=utf-8"};
          }
          if (path == "/healthz" || path == "/readyz") {
            const CheckAnswer answer = path == "/healthz" ? healthAnswer() : readyAnswer(state->stores, now);
            return MetricsListener::Answer{answer.status, answer.text};
          }
          return MetricsListener::Answer{404, "not found\n"};
        });
    if (!listener) return fail(listener.error());
    impl->metrics_listener = std::move(*listener);
  }
  impl->signals.emplace(impl->workers.front()->ioc, SIGINT, SIGTERM);
  impl->hangups.emplace(impl->workers.front()->ioc, SIGHUP);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return m_impl->workers.front()->acceptor.local_endpoint().port(); }
std::uint16_t Server::metricsPort() const {
  return m_impl->metrics_listener ? m_impl->metrics_listener->port() : 0;
}
bool Server::tls() const { return m_impl->tls_on; }

void Server::run() {
  Impl& s = *m_impl;
  for (auto& w : s.workers) acceptLoop(s, *w);
  s.signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) drain();
  });
  awaitHangup();
  s.notify("READY=1");
  if (s.options.watchdog.count() > 0) {
    s.watchdog_timer.emplace(s.workers.front()->ioc);
    keepWatchdog();
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.workers.size(); ++i)
    threads.emplace_back([w = s.workers[i].get()] { runHandlers(w->ioc); });
  runHandlers(s.workers.front()->ioc);
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(s.connections_mutex);
    s.stopped = true;
    s.parked.clear();
  }
  s.game_server->stop();
}

void Server::drain() {
  Impl& s = *m_impl;
  s.draining = true;
  s.notify("STOPPING=1");
  log::info("Stopping: no new connections; finishing the answers being sent")
      .num("answering", s.answering.load())
      .num("waitSeconds", s.options.stop_timeout.count());
  for (auto& w : s.workers) {
    asio::post(w->ioc, [w = w.get()] {
      beast::error_code ec;
      w->acceptor.close(ec);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + s.options.stop_timeout;
  s.drain_timer.emplace(s.workers.front()->ioc);
  m_drain_deadline = deadline;
  drainCheck();
}

void Server::drainCheck() {
  Impl& s = *m_impl;
  const int answering = s.answering.load();
  if (answering == 0 || std::chrono::steady_clock::now() >= m_drain_deadline) {
    if (answering != 0) log::warn("Stopping with answers still being sent").num("answering", answering);
    return stop();
  }
  s.drain_timer->expires_after(std::chrono::milliseconds(100));
  s.drain_timer->async_wait([this](beast::error_code ec) {
    if (!ec) drainCheck();
  });
}

void Server::keepWatchdog() {
  Impl& s = *m_impl;
  s.notify("WATCHDOG=1");
  s.watchdog_timer->expires_after(s.options.watchdog / 2);
  s.watchdog_timer->async_wait([this](beast::error_code ec) {
    if (!ec) keepWatchdog();
  });
}

void Server::awaitHangup() {
  m_impl->hangups->async_wait([this](beast::error_code ec, int) {
    if (ec) return;
    reload();
    awaitHangup();
  });
}

void Server::reload() {
  Impl& s = *m_impl;
  if (!s.options.reload) return;
  s.notify("RELOADING=1");
  auto changed = s.options.reload();
  if (!changed) {
    log::error("Reload refused: the configuration does not read; keeping the one in use").err(changed.error());
  } else {
    if (s.tls_on) {
      if (auto tls = tlsContext(*changed); !tls) {
        log::error("Reload refused the TLS certificate and key; keeping the ones in use").err(tls.error());
      } else {
        std::lock_guard lock(s.tls_mutex);
        s.tls = std::move(*tls);
        s.options.tls_cert = changed->tls_cert;
        s.options.tls_key = changed->tls_key;
        log::info("Reloaded the TLS certificate and key").str("path", s.options.tls_cert.string());
      }
    }
    {
      std::lock_guard lock(s.connections_mutex);
      s.options.max_connections = changed->max_connections;
      s.options.max_connections_per_address = changed->max_connections_per_address;
    }
  }
  s.notify("READY=1");
}

void Server::stop() {
  for (auto& w : m_impl->workers) {
    asio::post(w->ioc, [w = w.get()] {
      beast::error_code ec;
      w->acceptor.close(ec);
      w->busy.reset();
      w->ioc.stop();
    });
  }
}

}  // namespace orvo::service
