/*
 * Answers HTTP requests on a thread of its own. start() opens the socket and reports failures
 * before that thread exists; the accept loop then gives each connection a Session, which
 * alternates between read() and answer() until an error or a client without keep-alive closes it.
 * Handlers run on the one thread inside ioc.run(), so sessions share the answerer without a lock,
 * but a slow answer holds up the other connections.
 */
#include "service/transport/metrics_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace orvo::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One connection: requests read and answered in turn, each within a few seconds.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const MetricsListener::Answerer& answer)
      : m_stream(std::move(socket)), m_answer(answer) {}

  void read() {
    // A Beast parser reads one message, so each request gets a new one; m_buffer stays, as it may
    // already hold the start of the next request.
    m_parser.emplace();
    m_parser->header_limit(8 * 1024);
    // A request that announces a body fails the read and is closed unanswered; a POST without one
    // gets the 405 from answer().
    m_parser->body_limit(0);
    // One deadline for the whole request, so a kept-alive connection that stays idle for ten
    // seconds is closed too.
    m_stream.expires_after(std::chrono::seconds(10));
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->answer(self->m_parser->release());
                     });
  }

 private:
  void answer(const http::request<http::empty_body>& req) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->set(http::field::server, "orvo-update-service");
    const std::string_view target = req.target();
    const std::string path(target.substr(0, target.find('?')));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res->result(http::status::method_not_allowed);
      res->body() = "method not allowed\n";
    } else {
      MetricsListener::Answer made = m_answer(path);
      res->result(made.status);
      res->set(http::field::content_type, made.content_type);
      res->body() = std::move(made.body);
    }
    res->keep_alive(req.keep_alive());
    // Must come before the body is cleared, so that HEAD carries the Content-Length of a GET: a
    // 120-byte body announces 120 and sends none.
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    m_stream.expires_after(std::chrono::seconds(10));
    // The write only refers to the response, so the handler's copy of `res` keeps it alive until
    // the write ends.
    http::async_write(m_stream, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  const MetricsListener::Answerer& m_answer;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::empty_body>> m_parser;
};

}  // namespace

struct MetricsListener::State {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Answerer answer;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Only a cancelled accept ends the loop; after another error it waits for the next
      // connection.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(socket), answer)->read();
      accept();
    });
  }
};

Result<std::unique_ptr<MetricsListener>> MetricsListener::start(const std::string& host,
                                                                std::uint16_t port,
                                                                Answerer answer) {
  auto state = std::make_unique<State>();
  state->answer = std::move(answer);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("invalid metrics address " + host + ": " + ec.message(), ErrorKind::Invalid);
  const tcp::endpoint endpoint(address, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        "cannot listen for metrics on " + host + ":" + std::to_string(port) + ": " + ec.message(),
        ErrorKind::Io);
  }
  const auto bound = state->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  state->accept();
  State* s = state.get();
  s->thread = std::thread([s] { s->ioc.run(); });
  auto listener = std::unique_ptr<MetricsListener>(new MetricsListener(std::move(state)));
  listener->m_port = bound;
  return listener;
}

MetricsListener::MetricsListener(std::unique_ptr<State> state) : m_state(std::move(state)) {}

MetricsListener::~MetricsListener() {
  // Handlers still pending are dropped unrun. Their sessions are destroyed with `ioc`, after
  // `answer`, so a Session destructor must not use m_answer.
  m_state->ioc.stop();
  if (m_state->thread.joinable()) m_state->thread.join();
}

}  // namespace orvo::service
