#pragma once

// One HTTP connection, plain or TLS: it reads each request within its limits, hands it to its
// route through the route table and sends the answer; files go out by sendfile (plain) or in
// large encrypted chunks (TLS).

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "service/routes/exchange.h"
#include "service/routes/route_table.h"
#include "service/transport/answers.h"
#include "service/transport/connection_slot.h"
#include "service/transport/open_blobs.h"
#include "service/transport/output_session.h"
#include "service/transport/range.h"
#include "service/transport/request_text.h"
#include "service/transport/server_impl.h"
#include "service/transport/tls_stream.h"

namespace orvo::service {

inline constexpr auto kReadTimeout = std::chrono::seconds(30);
// A connection, new or between requests, that sends no byte of a request for this long is closed:
// an idle one must not hold its slot for the whole header deadline.
inline constexpr auto kFirstByteTimeout = std::chrono::seconds(10);
// Room for the first read of a request: a launcher's whole request.
inline constexpr std::size_t kFirstRead = 2048;
// Bytes a second a request body must average, past the first kReadTimeout (a 32 MiB crash report
// has over an hour).
inline constexpr std::int64_t kMinBodyRate = 8 * 1024;
inline constexpr std::size_t kTlsChunk = TlsStream::kBatch;
// What a caller is told to wait before asking again while the service's data cannot be reached.
inline constexpr int kStoreRetrySeconds = 5;
// Under an answer rate, what a plain connection hands the kernel at once: small enough that the
// pace holds within a millisecond or so at a gigabit.
inline constexpr std::size_t kPacedPiece = 64 * 1024;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>>, public Exchange {
 public:
  HttpSession(Stream&& stream, Server::Impl& server, Slot slot)
      : m_stream(std::move(stream)), m_server(server), m_slot(std::move(slot)) {}
  ~HttpSession() override {
    endAnswer();
    endHeader();
  }
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void run() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(m_stream).expires_after(kReadTimeout);
      m_stream.async_handshake(ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (!ec) self->readHeader();
                               });
    } else {
      readHeader();
    }
  }

 private:
  void beginAnswer() {
    if (!std::exchange(m_answering, true)) ++m_server.answering;
  }
  void endAnswer() {
    if (std::exchange(m_answering, false)) --m_server.answering;
  }

  void readHeader() {
    endAnswer();
    // Stopping: the answer just sent was this connection's last.
    if (m_server.draining) return close({});
    m_target.reset();
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The route decides the body limit once the header is known.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (m_buffer.size() == 0) return awaitFirstByte();
    readHeaderRest();
  }

  void awaitFirstByte() {
    beast::get_lowest_layer(m_stream).expires_after(kFirstByteTimeout);
    // A kept-alive connection waits for its next request with room for a small one, not the
    // largest header it may send: thousands of waiting launchers hold little. A larger header
    // grows the buffer as it is read.
    if (m_buffer.capacity() > kFirstRead) m_buffer.shrink_to_fit();
    m_stream.async_read_some(
        m_buffer.prepare(kFirstRead),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) return self->close(ec);
          self->m_buffer.commit(n);
          self->readHeaderRest();
        });
  }

  void endHeader() {
    if (std::exchange(m_in_header, false)) m_server.releaseHeader(m_slot->address());
  }

  void readHeaderRest() {
    if (!m_server.claimHeader(m_slot->address())) return close({});
    m_in_header = true;
    beast::get_lowest_layer(m_stream).expires_after(kReadTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->endHeader();
                              if (ec == http::error::header_limit) {
                                http::request<http::string_body> req;
                                req.keep_alive(false);
                                return self->sendString(textAnswer(
                                    req, http::status::request_header_fields_too_large,
                                    "request header too large\n"));
                              }
                              if (ec) {
                                log::debug("Request header unreadable").str("error", ec.message());
                                return self->close(ec);
                              }
                              self->readBody();
                            });
  }

  void readBody() {
    beginAnswer();
    m_header_read = std::chrono::steady_clock::now();
    const auto& req = m_parser->get();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    // No route takes a body from a caller without a valid key: an anonymous client must not
    // hold a connection, or make the service hold its bytes, by sending one slowly.
    // Nor does a valid key without the route's scope: every player's key is valid, and a route
    // that is not theirs must not buffer what they send it.
    m_route = findRoute(path);
    m_group = Metrics::group(m_route ? m_route->group : "other");
    if (!m_parser->is_done() && req.method() != http::verb::options) {
      const auto checked = m_server.grant(req["X-API-Key"]);
      const auto grant = checked ? *checked : std::nullopt;
      if (!grant || (m_route && !m_route->open && !grant->allows(m_route->scope))) {
        auto res = !checked ? storeUnreachable(req, m_route)
                   : grant  ? scopeRefused(req, m_route)
                            : keyRefused(req, m_route);
        res.keep_alive(false);
        return respond(req, std::move(res));
      }
    }
    const std::size_t limit = m_route ? m_route->body_limit : kDefaultBodyLimit;
    if (auto length = m_parser->content_length(); length && *length > limit) {
      auto res = textAnswer(req, http::status::payload_too_large, "request body too large\n");
      res.keep_alive(false);
      return sendString(std::move(res));
    }
    m_parser->body_limit(limit);
    m_body_started = std::chrono::steady_clock::now();
    readBodyPart();
  }

  // The body comes in parts, and must keep up a modest rate: a slow but steady upload is never
  // cut, one that trickles (a byte now and then, each of which would restart a plain timeout) is.
  void readBodyPart() {
    if (m_parser->is_done()) {
      if (m_server.options.answer_delay.count() == 0) return handle(m_parser->release());
      m_delay_timer.expires_after(m_server.options.answer_delay);
      return m_delay_timer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close(ec);
        self->handle(self->m_parser->release());
      });
    }
    const auto received = static_cast<std::int64_t>(m_parser->get().body().size());
    beast::get_lowest_layer(m_stream).expires_at(m_body_started + kReadTimeout +
                                                 std::chrono::milliseconds(received * 1000 / kMinBodyRate));
    http::async_read_some(m_stream, m_buffer, *m_parser,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) {
                              auto res = textAnswer(self->m_parser->get(),
                                                             http::status::payload_too_large,
                                                             "request body too large\n");
                              res.keep_alive(false);
                              return self->sendString(std::move(res));
                            }
                            if (ec) return self->close(ec);
                            self->readBodyPart();
                          });
  }

  void close(beast::error_code) {
    endAnswer();
    beast::error_code ignored;
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
      m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      // A lingering close: what the peer still sends is read and dropped for a moment, so the
      // answer is not lost to a reset when the request was refused before it was read whole.
      m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      m_stream.expires_after(std::chrono::seconds(5));
      drain();
    }
  }

  void drain() {
    m_buffer.consume(m_buffer.size());
    m_stream.async_read_some(m_buffer.prepare(16384),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (!ec) self->drain();
                             });
  }

  template <class Response>
  void finish(Response&& res, const http::request<http::string_body>& req) {
    if (auto origin = req[http::field::origin]; !origin.empty() && m_server.originAllowed(origin)) {
      res.set(http::field::access_control_allow_origin, origin);
      res.set(http::field::vary, "Origin");
    }
    logRequest(req, res.result_int());
  }

  void logRequest(const http::request<http::string_body>& req, unsigned code) {
    m_server.metrics.answered(m_group, code, std::chrono::steady_clock::now() - m_header_read);
    auto event = log::info("Request");
    const Target& target = m_target ? *m_target : m_target.emplace(splitTarget(req.target()));
    event.str("method", req.method_string()).str("path", target.path).num("code", code);
    // Which file a file or range answer carried, for whoever reads what an update fetched.
    if (const std::string* file = target.get("path")) event.str("file", printable(*file));
    if (auto range = req[http::field::range]; !range.empty()) event.str("range", printable(range));
  }

  // The release's manifest: its answer made once for every request that it fits (a plain GET over
  // HTTP/1.1 that keeps its connection and names no origin), else an answer made for this one.
  void sendManifest(const http::request<http::string_body>& req, const Release& release) {
    if (req.method() != http::verb::get || req.version() != 11 || !req.keep_alive() ||
        !req[http::field::origin].empty()) {
      return respond(req, textAnswer(req, http::status::ok, release.manifest_text, "application/json"));
    }
    logRequest(req, 200);
    asio::async_write(m_stream, asio::buffer(*release.manifest_answer),
                      [self = this->shared_from_this(), answer = release.manifest_answer,
                       body = release.manifest_text.size()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close(ec);
                        self->m_server.metrics.sent(self->m_group, body);
                        self->readHeader();
                      });
  }

  void sendString(StringResponse res) {
    auto shared = std::make_shared<StringResponse>(std::move(res));
    http::async_write(m_stream, *shared,
                      [self = this->shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (!ec) self->m_server.metrics.sent(self->m_group, shared->body().size());
                        if (ec || !shared->keep_alive()) return self->close(ec);
                        self->readHeader();
                      });
  }

  void respond(const http::request<http::string_body>& req, StringResponse res) {
    finish(res, req);
    // A HEAD answer keeps the length of the body it stands for and sends none.
    if (req.method() == http::verb::head) res.body().clear();
    sendString(std::move(res));
  }

  void sendFile(const http::request<http::string_body>& req, const std::string& file, const std::string& digest,
                Caching caching) {
    const std::string tag = "\"" + digest + "\"";
    if (auto answered = conditionalAnswer(req, tag)) return respond(req, std::move(*answered));
    thread_local OpenBlobs open_blobs;
    auto transfer = std::make_shared<FileTransfer>();
    transfer->blob = open_blobs.open(file);
    if (!transfer->blob) {
      log::error("Blob missing").str("file", file).str("error", std::strerror(errno));
      return respond(req, textAnswer(req, http::status::internal_server_error, "file unavailable\n"));
    }
    const auto file_size = transfer->blob->size;
    // A resumed download asks for the rest of a file it has part of; with If-Range, only while
    // that is still the file it has the start of.
    const auto if_range = req[http::field::if_range];
    const ByteRange range = if_range.empty() || if_range == tag ? parseRange(req[http::field::range], file_size)
                                                                : ByteRange{};
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
      StringResponse res = textAnswer(req, http::status::range_not_satisfiable, "range not satisfiable\n");
      res.set(http::field::content_range, "bytes */" + std::to_string(file_size));
      return respond(req, std::move(res));
    }
    const bool part = range.kind == ByteRange::Kind::Part;
    transfer->offset = transfer->first = part ? range.first : 0;
    transfer->size = part ? range.last + 1 : file_size;
    // Written out by hand: this header goes out with every file and every part of one.
    std::string& head = transfer->head;
    head.reserve(400);
    head += req.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += part ? "206 Partial Content\r\n" : "200 OK\r\n";
    head += "Server: orvo-update-service\r\nContent-Type: application/octet-stream\r\n"
            "X-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\nETag: ";
    head += tag;
    head += caching == Caching::Immutable ? "\r\nCache-Control: public, max-age=31536000, immutable\r\n"
                                          : "\r\nCache-Control: no-cache\r\n";
    if (part) {
      head += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
              std::to_string(file_size) + "\r\n";
    }
    head += "Content-Length: " + std::to_string(transfer->size - transfer->offset) + "\r\n";
    if (auto origin = req[http::field::origin]; !origin.empty() && m_server.originAllowed(origin)) {
      head += "Access-Control-Allow-Origin: ";
      head += origin;
      head += "\r\nVary: Origin\r\n";
    }
    m_keep_alive = req.keep_alive();
    if (req.version() == 10 && m_keep_alive) head += "Connection: keep-alive\r\n";
    if (req.version() != 10 && !m_keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    // A HEAD answer names the length and carries no body.
    if (req.method() == http::verb::head) transfer->offset = transfer->size;
    logRequest(req, part ? 206 : 200);
    sendFileRange(transfer);
  }

  // Plain connections: the kernel copies the file to the socket (sendfile), so the bytes never pass
  // through the service. The idle limit applies to each wait for room in the socket, so a slow but
  // live download is never cut, a stalled one is.
  void sendFileRange(const std::shared_ptr<FileTransfer>& transfer) {
    if constexpr (kIsTls<Stream>) {
      return sendFileChunk(transfer);
    } else {
      auto& socket = m_stream.socket();
      beast::error_code ec;
      socket.native_non_blocking(true, ec);
      while (!ec && (transfer->head_sent < transfer->head.size() || transfer->offset < transfer->size)) {
        ssize_t n;
        if (transfer->head_sent < transfer->head.size()) {
          // MSG_MORE holds the header back until the file's first bytes join it.
          const int more = transfer->offset < transfer->size ? MSG_MORE : 0;
          n = ::send(socket.native_handle(), transfer->head.data() + transfer->head_sent,
                     transfer->head.size() - transfer->head_sent, MSG_NOSIGNAL | more);
          if (n >= 0) {
            transfer->head_sent += static_cast<std::size_t>(n);
            continue;
          }
        } else {
          off_t offset = static_cast<off_t>(transfer->offset);
          const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
              transfer->size - transfer->offset, m_server.answer_pace.limited() ? kPacedPiece : 1u << 30));
          n = ::sendfile(socket.native_handle(), transfer->blob->fd, &offset, count);
          if (n > 0) {
            transfer->offset = static_cast<std::uint64_t>(offset);
            if (paced(n, [self = this->shared_from_this(), transfer] { self->sendFileRange(transfer); })) return;
            continue;
          }
          if (n == 0) {
            ec = shrunk(*transfer);
            break;
          }
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          const auto wait = ++m_wait_id;
          m_wait_timer.expires_after(kReadTimeout);
          m_wait_timer.async_wait([self = this->shared_from_this(), wait](beast::error_code e) {
            // Only the wait this timer was set for is cut; a later read on the socket is not.
            if (!e && self->m_wait_id == wait) self->m_stream.socket().cancel();
          });
          socket.async_wait(tcp::socket::wait_write, [self = this->shared_from_this(), transfer](beast::error_code e) {
            ++self->m_wait_id;
            self->m_wait_timer.cancel();
            if (e) return self->close(e);
            self->sendFileRange(transfer);
          });
          return;
        } else if (errno != EINTR) {
          ec = beast::error_code(errno, boost::system::system_category());
        }
      }
      fileSent(*transfer, ec);
    }
  }

  // TLS connections: the file is read in large chunks, each handed to the encryption whole, so it
  // leaves as many records in one write. Memory stays flat whatever the file's size; the idle
  // limit applies to each chunk.
  void sendFileChunk(const std::shared_ptr<FileTransfer>& transfer) {
    if (transfer->offset >= transfer->size && transfer->head.empty())
      return fileSent(*transfer, {});
    // One buffer: the header (first chunk only), then the file's bytes, together no more than the
    // stream encrypts at once.
    const std::size_t prefix = transfer->head.size();
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(transfer->size - transfer->offset, kTlsChunk - std::min(prefix, kTlsChunk / 2)));
    // The bytes only pass through: the stream encrypts all of them before the write call returns,
    // so one buffer serves every transfer of this thread (a buffer of its own per transfer cost
    // fresh pages, faulted in, for every answer).
    thread_local const std::unique_ptr<char[]> plain = std::make_unique_for_overwrite<char[]>(kTlsChunk);
    std::memcpy(plain.get(), transfer->head.data(), prefix);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(transfer->blob->fd, plain.get() + prefix + got, want - got,
                          static_cast<off_t>(transfer->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fileSent(*transfer, beast::error_code(errno, boost::system::system_category()));
      if (n == 0) return fileSent(*transfer, shrunk(*transfer));
      got += static_cast<std::size_t>(n);
    }
    transfer->offset += got;
    transfer->head.clear();
    beast::get_lowest_layer(m_stream).expires_after(kReadTimeout);
    const std::size_t size = prefix + got;
    m_stream.async_write_some(asio::buffer(plain.get(), size),
                              [self = this->shared_from_this(), transfer, size](beast::error_code e, std::size_t n) {
                                if (!e && n != size) e = asio::error::fault;  // never: the stream takes it all
                                if (e) return self->close(e);
                                if (self->paced(n, [self, transfer] { self->sendFileChunk(transfer); })) return;
                                self->sendFileChunk(transfer);
                              });
  }

  // Books `sent` bytes on the answer rate; true when `next` was put off until the link has room.
  template <typename Next>
  bool paced(std::size_t sent, Next next) {
    if (!m_server.answer_pace.limited()) return false;
    const auto wait = m_server.answer_pace.book(static_cast<std::int64_t>(sent), RatePace::Clock::now());
    if (wait <= RatePace::Clock::duration::zero()) return false;
    m_delay_timer.expires_after(wait);
    m_delay_timer.async_wait([self = this->shared_from_this(), next = std::move(next)](beast::error_code e) {
      if (e) return self->close(e);
      next();
    });
    return true;
  }

  static beast::error_code shrunk(const FileTransfer& transfer) {
    // The blob is shorter than when it was opened; the answer cannot be completed.
    log::error("Blob shrank while being sent").num("sent", static_cast<std::int64_t>(transfer.offset));
    return asio::error::eof;
  }

  void fileSent(const FileTransfer& transfer, beast::error_code ec) {
    m_server.metrics.sent(m_group, transfer.offset - transfer.first);
    if (ec || !m_keep_alive) return close(ec);
    readHeader();
  }

  // Preflights, the output stream's upgrade, then the route table: the key, the query and the
  // method are checked before a route runs.
  void handle(http::request<http::string_body> req) {
    const Target& t = m_target.emplace(splitTarget(req.target()));
    const auto method = req.method();
    if (method == http::verb::options) {
      StringResponse res = textAnswer(req, http::status::no_content, "");
      res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res.set(http::field::access_control_allow_headers, "X-API-Key, Content-Type");
      res.set(http::field::access_control_max_age, "600");
      return respond(req, std::move(res));
    }
    const Route* route = m_route;  // found when the header was read
    if (route && route->output_stream && websocket::is_upgrade(req)) return upgrade(std::move(req));
    if (!route) return respond(req, textAnswer(req, http::status::not_found, "not found\n"));
    auto checked = route->open ? Result<std::optional<KeyGrant>>(KeyGrant{})
                               : m_server.grant(req["X-API-Key"]);
    if (!checked) return respond(req, storeUnreachable(req, route));
    auto& grant = *checked;
    if (!grant) return respond(req, keyRefused(req, route));
    if (!route->open && !grant->allows(route->scope)) return respond(req, scopeRefused(req, route));
    if (t.bad_query) return respond(req, textAnswer(req, http::status::bad_request, "malformed query\n"));
    if (!route->handle || !route->takes(method)) {
      const bool missing = !route->handle || route->wrong_method == http::status::not_found;
      return respond(req, missing ? textAnswer(req, http::status::not_found, "not found\n")
                                  : textAnswer(req, route->wrong_method, "method not allowed\n"));
    }
    m_request = std::move(req);
    m_grant = std::move(*grant);
    RouteContext context{m_server.stores,       *m_server.game_server, m_server.options.content,
                         m_server.open_content, m_server.metrics,      m_server.options.health};
    route->handle(*this, context);
  }

  // The console page reads every control answer as JSON with a "message"; a page that sent no key
  // sees the status, and ours asks again with the key.
  static StringResponse keyRefused(const http::request<http::string_body>& req, const Route* route) {
    if (route && route->json) {
      return jsonAnswer(req, http::status::unauthorized, {{"message", "missing or invalid API key"}});
    }
    return textAnswer(req, http::status::unauthorized, "missing or invalid API key\n");
  }

  // The keys could not be read (the database is down): not the caller's fault, and over soon.
  static StringResponse storeUnreachable(const http::request<http::string_body>& req,
                                         const Route* route) {
    const std::string message = "the update service cannot reach its data; try again in " +
                                std::to_string(kStoreRetrySeconds) + " s";
    StringResponse res =
        route && route->json
            ? jsonAnswer(req, http::status::service_unavailable, {{"message", message}})
            : textAnswer(req, http::status::service_unavailable, message + "\n");
    res.set(http::field::retry_after, std::to_string(kStoreRetrySeconds));
    return res;
  }

  // A valid key without the scope the route needs: the console page shows the message.
  static StringResponse scopeRefused(const http::request<http::string_body>& req, const Route* route) {
    const std::string message = scopeRefusal(route->scope);
    if (route->json) return jsonAnswer(req, http::status::forbidden, {{"message", message}});
    return textAnswer(req, http::status::forbidden, message + "\n");
  }

  // Exchange: the request a route answers.
  const Request& request() const override { return m_request; }
  const Target& target() const override { return *m_target; }
  const std::string& keyName() const override { return m_grant.name; }
  const KeyGrant& grant() const override { return m_grant; }
  std::string clientAddress() const override {
    const auto& proxies = m_server.options.trusted_proxies;
    const std::string& peer = m_slot->address();
    if (std::find(proxies.begin(), proxies.end(), peer) == proxies.end()) return peer;
    // The proxy adds the address it took the request from last; what comes before it is the
    // client's own say.
    std::string_view forwarded = m_request["X-Forwarded-For"];
    if (const auto comma = forwarded.rfind(','); comma != std::string_view::npos)
      forwarded.remove_prefix(comma + 1);
    while (!forwarded.empty() && forwarded.front() == ' ') forwarded.remove_prefix(1);
    while (!forwarded.empty() && forwarded.back() == ' ') forwarded.remove_suffix(1);
    return forwarded.empty() ? peer : std::string(forwarded);
  }
  void respond(StringResponse res) override { respond(m_request, std::move(res)); }
  void sendManifest(const Release& release) override { sendManifest(m_request, release); }
  void sendFile(const std::string& file, const std::string& digest, Caching caching) override {
    sendFile(m_request, file, digest, caching);
  }
  void answerLater(std::function<StringResponse(const Request&)> work) override {
    std::thread([self = this->shared_from_this(), work = std::move(work)]() mutable {
      auto res = work(self->m_request);
      asio::post(self->m_stream.get_executor(), [self, res = std::move(res)]() mutable {
        self->respond(self->m_request, std::move(res));
      });
    }).detach();
  }

  void upgrade(http::request<http::string_body> req) {
    Server::Impl& s = m_server;
    auto origin = req[http::field::origin];
    // Browsers always name the page's origin; anything else may not read the game server's output.
    if (!origin.empty() && !s.originAllowed(origin)) {
      return respond(req, textAnswer(req, http::status::forbidden, "origin not allowed\n"));
    }
    std::string key(req["X-API-Key"]);
    bool offered_v1 = false;
    anyListItem(req[http::field::sec_websocket_protocol], [&](std::string_view p) {
      if (p == "orvo.v1") offered_v1 = true;
      if (p.starts_with("orvo.key.")) key = base64urlDecode(p.substr(9));
      return false;
    });
    const auto checked = s.grant(key);
    const auto grant = checked ? *checked : std::nullopt;
    std::optional<websocket::close_reason> refusal;
    if (!checked) {
      log::info("Output stream while the keys cannot be read, closing it after the handshake");
      refusal = websocket::close_reason(websocket::close_code::try_again_later, "try again later");
    } else if (!grant) {
      log::info("Output stream without a valid key, closing it after the handshake");
      refusal = websocket::close_reason(kKeyRequiredClose, "API key required");
    } else if (!grant->allows(Scope::Console)) {
      log::info("Output stream with a key that may not use the console, closing it after the handshake");
      refusal = websocket::close_reason(kScopeRefusedClose, scopeRefusal(Scope::Console));
    } else {
      log::info("Output stream opened");
    }
    std::make_shared<OutputSession<Stream>>(std::move(m_stream), s, m_slot)
        ->accept(std::move(req), offered_v1, std::move(refusal));
  }

  Stream m_stream;
  asio::steady_timer m_wait_timer{m_stream.get_executor()};
  asio::steady_timer m_delay_timer{m_stream.get_executor()};
  std::uint64_t m_wait_id = 0;
  bool m_keep_alive = true;
  Server::Impl& m_server;
  Slot m_slot;
  bool m_in_header = false;  // counted among its address's connections reading a header
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::optional<Target> m_target;  // the request being answered, once it is read
  Request m_request;               // the request a route answers
  KeyGrant m_grant;
  const Route* m_route = nullptr;  // the request's route, once its header is read
  std::chrono::steady_clock::time_point m_body_started;
  std::chrono::steady_clock::time_point m_header_read;  // of the request being answered
  std::size_t m_group = Metrics::group("other");        // its route's, for the metrics
  bool m_answering = false;  // counted in the server's `answering`
};

}  // namespace orvo::service
