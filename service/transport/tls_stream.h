#pragma once

// A server's TLS stream over a TCP stream. OpenSSL reads from and writes into buffers of this
// stream's own, so one large write leaves as many records in one system call (asio's stream
// sends each 16 KiB record with a call and a handler of its own), and what the peer sent is read
// straight into the buffer OpenSSL decrypts from. Meant for one thread: the service runs each
// connection on one.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orvo::service {

// For asio::async_write: every write call is offered all that is left (asio's own default offers
// 64 KiB at a time, which splits a batch of records into several calls).
inline std::size_t wholeWrites(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::size_t(1) << 30;
}

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  // Encrypts up to this much of one write at once, all before the write call returns: a file
  // chunk of this size leaves in one system call.
  static constexpr std::size_t kBatch = 256 * 1024;

  TlsStream(next_layer_type&& next, SSL_CTX* context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream() = default;

  executor_type get_executor() noexcept { return m_next.get_executor(); }
  next_layer_type& next_layer() noexcept { return m_next; }

  template <class Handler>
  void async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
    boost::asio::async_compose<Handler, void(error_code)>(HandshakeOp{*this}, handler, m_next);
  }

  // Sends close_notify; the peer's own is not waited for.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    boost::asio::async_compose<Handler, void(error_code)>(ShutdownOp{*this}, handler, m_next);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers},
                                                                              handler, m_next);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers},
                                                                              handler, m_next);
  }

  // The encrypted bytes that OpenSSL wrote and that are not sent yet, and the received ones it has
  // not read yet; public for the BIO that connects them to OpenSSL.
  struct Buffers {
    std::string out;
    std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kSmallReceive);
    std::size_t in_size = kSmallReceive;
    std::size_t in_begin = 0;  // what OpenSSL has taken of `in`
    std::size_t in_end = 0;    // what the socket has given
    std::size_t last_read = 0;
    // Sizes `in` for the next read: a connection that only sends small requests, or waits for
    // its next one, holds a small buffer (a launcher's request fits in one); one that a record
    // did not fit gets room for a whole record, kept while large reads go on (an upload).
    void fit();
  };
  static constexpr std::size_t kReceive = 17 * 1024;  // a whole record and its header
  static constexpr std::size_t kSmallReceive = 2 * 1024;

 private:
  struct Ssl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };



  [[nodiscard]] error_code sslError(int result);
  // Output buffers keep their memory between answers, shared by the connections of a thread.
  void takeOutput();
  void giveOutput();
  // Starts sending what OpenSSL wrote; `handler(ec)` follows.
  template <class Handler>
  void flush(Handler&& handler) {
    boost::asio::async_write(m_next, boost::asio::buffer(m_buffers->out), wholeWrites, std::forward<Handler>(handler));
  }
  template <class Handler>
  void receive(Handler&& handler) {
    Buffers& b = *m_buffers;
    // What OpenSSL has not taken yet (part of a record) moves to the front.
    std::memmove(b.in.get(), b.in.get() + b.in_begin, b.in_end - b.in_begin);
    b.in_end -= b.in_begin;
    b.in_begin = 0;
    b.fit();
    m_next.async_read_some(boost::asio::buffer(b.in.get() + b.in_end, b.in_size - b.in_end),
                           std::forward<Handler>(handler));
  }
  void received(std::size_t n) {
    m_buffers->in_end += n;
    m_buffers->last_read = n;
  }

  struct HandshakeOp {
    TlsStream& s;
    int state = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (state == 1) {  // sent
        s.giveOutput();
        if (ec) return self.complete(ec);
      } else if (state == 2) {  // received
        s.received(ec ? 0 : n);
        if (ec) return self.complete(ec);
      }
      s.takeOutput();
      ERR_clear_error();
      const int r = SSL_do_handshake(s.m_ssl.get());
      const error_code failure = r == 1 ? error_code() : s.sslError(r);
      if (!s.m_buffers->out.empty()) {
        state = 1;
        return s.flush(std::move(self));
      }
      s.giveOutput();
      if (r == 1) return self.complete({});
      if (failure) return self.complete(failure);
      state = 2;
      s.receive(std::move(self));
    }
  };

  struct ShutdownOp {
    TlsStream& s;
    int state = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (state == 1) {
        s.giveOutput();
        return self.complete(ec);
      }
      s.takeOutput();
      ERR_clear_error();
      SSL_shutdown(s.m_ssl.get());
      if (s.m_buffers->out.empty()) {
        state = 1;
        return boost::asio::post(s.get_executor(), std::move(self));
      }
      state = 1;
      s.flush(std::move(self));
    }
  };

  template <class BufferSequence>
  struct ReadOp {
    TlsStream& s;
    BufferSequence buffers;
    int state = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        // Never completes inside the call that starts it.
        state = 1;
        return boost::asio::post(s.get_executor(), std::move(self));
      }
      if (state == 2) {
        s.received(ec ? 0 : n);
        if (ec) return self.complete(ec, 0);
      }
      const auto first = boost::asio::buffer_sequence_begin(buffers);
      boost::asio::mutable_buffer target =
          first == boost::asio::buffer_sequence_end(buffers) ? boost::asio::mutable_buffer() : *first;
      if (target.size() == 0) return self.complete({}, 0);
      std::size_t got = 0;
      ERR_clear_error();
      const int r = SSL_read_ex(s.m_ssl.get(), target.data(), target.size(), &got);
      if (r == 1) return self.complete({}, got);
      const error_code failure = s.sslError(0);
      if (failure) return self.complete(failure, 0);
      state = 2;
      s.receive(std::move(self));
    }
  };

  template <class BufferSequence>
  struct WriteOp {
    TlsStream& s;
    BufferSequence buffers;
    int state = 0;
    std::size_t taken = 0;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      if (state == 1) {
        s.giveOutput();
        return self.complete(ec, ec ? 0 : taken);
      }
      s.takeOutput();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && taken < kBatch; ++it) {
        boost::asio::const_buffer b = *it;
        const std::size_t want = std::min(b.size(), kBatch - taken);
        if (want == 0) continue;
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(s.m_ssl.get(), b.data(), want, &written) != 1) {
          state = 1;
          s.giveOutput();
          return boost::asio::post(s.get_executor(), [self = std::move(self), failure = s.sslError(0)]() mutable {
            self.complete(failure, 0);
          });
        }
        taken += written;
      }
      state = 1;
      if (s.m_buffers->out.empty()) return boost::asio::post(s.get_executor(), std::move(self));
      s.flush(std::move(self));
    }
  };

  next_layer_type m_next;
  std::unique_ptr<SSL, Ssl> m_ssl;
  // On the heap, where the BIO finds them even after the stream is moved.
  std::unique_ptr<Buffers> m_buffers;
};

// What Beast's WebSocket stream calls to close the connection under it.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown([&stream, handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    boost::system::error_code ec;
    stream.next_layer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream.next_layer().socket().close(ec);
    handler(ec);
  });
}

}  // namespace orvo::service
