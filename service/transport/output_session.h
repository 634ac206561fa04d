#pragma once

// The game server's output stream for one page: a WebSocket that carries every line the game
// server writes and its status changes, with heartbeats.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "service/transport/connection_slot.h"
#include "service/transport/server_impl.h"

namespace orvo::service {

// Output stream bytes that may wait for one reader.
inline constexpr std::size_t kOutputBacklog = 4 << 20;
// The output stream's close code for "come back with the key" (the range 4000-4999 is the
// application's own).
inline constexpr auto kKeyRequiredClose = static_cast<websocket::close_code>(4401);
// A valid key that may not use the console: the reason says so.
inline constexpr auto kScopeRefusedClose = static_cast<websocket::close_code>(4403);

// The output stream of the game server for one page.
template <class Stream>
class OutputSession : public std::enable_shared_from_this<OutputSession<Stream>> {
 public:
  OutputSession(Stream&& stream, Server::Impl& server, Slot slot)
      : m_ws(std::move(stream)), m_server(server), m_slot(std::move(slot)), m_timer(m_ws.get_executor()) {}

  ~OutputSession() {
    if (m_listener) m_server.game_server->unsubscribe(m_listener);
  }

  // A page without the key still gets its handshake, then a close with kKeyRequiredClose: a
  // browser shows a page nothing of a refused handshake, and this close tells ours to come back
  // with the key.
  // `refusal`: the close that follows the handshake instead of the stream.
  void accept(http::request<http::string_body> req, bool offered_v1, std::optional<websocket::close_reason> refusal) {
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.read_message_max(kOutputStreamMessageMax);
    m_ws.set_option(websocket::stream_base::decorator([offered_v1](websocket::response_type& res) {
      res.set(http::field::server, "orvo-update-service");
      if (offered_v1) res.set(http::field::sec_websocket_protocol, "orvo.v1");
    }));
    m_ws.async_accept(req, [self = this->shared_from_this(), refusal = std::move(refusal)](beast::error_code ec) {
      if (ec) return;
      if (refusal) return self->m_ws.async_close(*refusal, [self](beast::error_code) {});
      self->started();
    });
  }

  // Queues a frame. A reader that does not keep up with the server's output skips ahead: past
  // kOutputBacklog bytes waiting, output lines are dropped, and the reader is told how many once
  // it has caught up. Status changes and heartbeats always go.
  void send(std::string text, bool binary = false, bool line = false) {
    asio::post(m_ws.get_executor(), [self = this->shared_from_this(), text = std::move(text), binary, line]() mutable {
      if (line && self->m_queued + text.size() > kOutputBacklog) {
        ++self->m_skipped;
        return;
      }
      if (line && self->m_skipped > 0) {
        self->queue(nlohmann::json{{"type", "log"},
                                   {"message", "[" + std::to_string(self->m_skipped) +
                                                   " lines of output skipped: this connection could not keep up]\n"}}
                        .dump(),
                    false);
        self->m_skipped = 0;
      }
      self->queue(std::move(text), binary);
    });
  }

 private:
  void started() {
    std::weak_ptr<OutputSession> weak = this->shared_from_this();
    m_listener = m_server.game_server->subscribe([weak](const std::string& text, bool line) {
      if (auto self = weak.lock()) self->send(text, false, line);
    });
    send(nlohmann::json{{"type", "status"}, {"status", m_server.game_server->running() ? "running" : "stopped"}}.dump());
    heartbeat();
    read();
  }

  void heartbeat() {
    m_timer.expires_after(m_server.options.heartbeat);
    m_timer.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      log::debug("Heartbeat sent");
      self->send(std::string("\x01\x02\x03\x04", 4), true);
      self->heartbeat();
    });
  }

  void read() {
    m_ws.async_read(m_buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->m_timer.cancel();
        return;
      }
      if (!self->m_ws.got_text()) {
        log::debug("Heartbeat answered").num("bytes", static_cast<std::int64_t>(n));
      }
      self->m_buffer.consume(self->m_buffer.size());
      self->read();
    });
  }

  // On the session's executor.
  void queue(std::string text, bool binary) {
    m_queued += text.size();
    m_queue.push_back({std::move(text), binary});
    if (m_queue.size() == 1) writeNext();
  }

  void writeNext() {
    m_ws.binary(m_queue.front().second);
    m_ws.async_write(asio::buffer(m_queue.front().first),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->m_queue.clear();
                         self->m_queued = 0;
                         return;
                       }
                       self->m_queued -= self->m_queue.front().first.size();
                       self->m_queue.pop_front();
                       if (!self->m_queue.empty()) self->writeNext();
                     });
  }

  websocket::stream<Stream> m_ws;
  Server::Impl& m_server;
  Slot m_slot;
  asio::steady_timer m_timer;
  beast::flat_buffer m_buffer;
  std::deque<std::pair<std::string, bool>> m_queue;
  std::size_t m_queued = 0;   // bytes in m_queue
  std::size_t m_skipped = 0;  // output lines dropped since the reader last kept up
  int m_listener = 0;
};

}  // namespace orvo::service
