/*
 * Connects OpenSSL to a pair of memory buffers instead of a socket. The BIO callbacks only copy
 * bytes and never wait; the stream's operations in the header send what gathers in `out` and
 * refill `in` when OpenSSL runs dry. sslError() tells those operations whether to receive more or
 * to fail.
 */
#include "service/transport/tls_stream.h"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace orvo::service {
namespace {

using Buffers = TlsStream::Buffers;

// A BIO over the stream's two buffers: OpenSSL appends what it sends to one and takes what it
// receives from the other; the stream moves them to and from the socket.
int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  static_cast<Buffers*>(BIO_get_data(bio))->out.append(data, size);
  *written = size;
  return 1;
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* b = static_cast<Buffers*>(BIO_get_data(bio));
  const std::size_t n = std::min(size, b->in_end - b->in_begin);
  BIO_clear_retry_flags(bio);
  if (n == 0) {
    // Without this flag OpenSSL would take the empty buffer for a failed read; with it,
    // SSL_get_error gives SSL_ERROR_WANT_READ.
    BIO_set_retry_read(bio);  // more comes from the socket
    *read = 0;
    return 0;
  }
  std::memcpy(data, b->in.get() + b->in_begin, n);
  b->in_begin += n;
  *read = n;
  return 1;
}

// OpenSSL flushes during the handshake and needs a positive result, though nothing is sent here;
// other commands are reported as unsupported.
long bioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* bioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvo-tls-buffers");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(next_layer_type&& next, SSL_CTX* context)
    : m_next(std::move(next)), m_ssl(SSL_new(context)), m_buffers(std::make_unique<Buffers>()) {
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, m_buffers.get());
  BIO_set_init(bio, 1);
  // With the same BIO for both directions, SSL takes over the single reference, so SSL_free
  // releases it and nothing else may.
  SSL_set_bio(m_ssl.get(), bio, bio);
  SSL_set_accept_state(m_ssl.get());
}

// Expects in_begin to be 0, as receive() leaves it. A full 2048-byte buffer grows to 17408 and
// shrinks back only once it is empty and the last read was at most 2048 bytes.
void TlsStream::Buffers::fit() {
  std::size_t want = in_size;
  if (in_end == in_size) {
    want = kReceive;
  } else if (in_end == 0 && last_read <= kSmallReceive) {
    want = kSmallReceive;
  }
  if (want == in_size) return;
  auto fresh = std::make_unique_for_overwrite<char[]>(want);
  std::memcpy(fresh.get(), in.get(), in_end);
  in = std::move(fresh);
  in_size = want;
}

TlsStream::error_code TlsStream::sslError(int result) {
  switch (SSL_get_error(m_ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      // No error here means "receive more, then call OpenSSL again".
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return boost::asio::error::eof;
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_get_error();
      // The error queue belongs to the thread, so leftovers would be blamed on the next
      // connection.
      ERR_clear_error();
      return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
    }
    default:
      ERR_clear_error();
      return boost::asio::ssl::error::unspecified_system_error;
  }
}

namespace {
// A handful per thread is what its connections sending at once need; more are not kept.
thread_local std::vector<std::string> t_spare_output;
constexpr std::size_t kSpareOutputs = 64;
}  // namespace

void TlsStream::takeOutput() {
  if (m_buffers->out.capacity() != 0 || t_spare_output.empty()) return;
  m_buffers->out = std::move(t_spare_output.back());
  t_spare_output.pop_back();
}

void TlsStream::giveOutput() {
  m_buffers->out.clear();
  if (m_buffers->out.capacity() > 0 && t_spare_output.size() < kSpareOutputs) {
    t_spare_output.push_back(std::move(m_buffers->out));
    m_buffers->out = std::string();
  }
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  // Sends no close_notify, unlike async_teardown. The close overwrites `ec`, so the caller sees
  // only its outcome.
  stream.next_layer().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().socket().close(ec);
}

}  // namespace orvo::service
