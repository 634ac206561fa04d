#include "service/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/logging/log.h"
#include "models/crash_report.h"
#include "service/game_server.h"
#include "service/range.h"
#include "service/stores.h"
#include "service/tls_stream.h"

namespace orvo::service {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using StringResponse = http::response<http::string_body>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kCrashReportLimit = 32 * 1024 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(30);
// Bytes a second a request body must average, past the first kReadTimeout (a 32 MiB crash report
// has over an hour).
constexpr std::int64_t kMinBodyRate = 8 * 1024;
// Output stream bytes that may wait for one reader.
constexpr std::size_t kOutputBacklog = 4 << 20;
constexpr std::size_t kTlsChunk = TlsStream::kBatch;
// The output stream's close code for "come back with the key" (the range 4000-4999 is the
// application's own).
constexpr auto kKeyRequiredClose = static_cast<websocket::close_code>(4401);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Target {
  std::string path;
  // In the order given; a handful of short pairs, so a list beats a map.
  std::vector<std::pair<std::string, std::string>> query;
  bool bad_query = false;

  // The first value of `key` (the first of repeated keys counts), or null.
  [[nodiscard]] const std::string* get(std::string_view key) const {
    for (const auto& [k, v] : query) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  [[nodiscard]] std::string value(std::string_view key) const {
    const std::string* v = get(key);
    return v ? *v : std::string();
  }
};

Target splitTarget(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      t.bad_query = true;
      continue;
    }
    t.query.emplace_back(std::move(*key), std::move(*value));
  }
  return t;
}

// Text from the request as an answer may echo it: control bytes become '?', so an answer can
// never carry a line or a terminal sequence of the caller's making.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// A manifest path that cannot name anything outside its release.
bool leavesRelease(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.size() > 1 && path[1] == ':') return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Calls `item` with each entry of a comma-separated header value, without its spaces, until it
// returns true; true when one did.
template <class Item>
bool anyListItem(std::string_view list, Item item) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (item(one)) return true;
  }
  return false;
}

// Whether a list of entity tags (If-Match, If-None-Match) names `tag`, "*" naming any. Weak tags
// ("W/...") compare by their value.
bool namesTag(std::string_view list, std::string_view tag) {
  return anyListItem(list, [&](std::string_view one) {
    if (one.starts_with("W/")) one.remove_prefix(2);
    return one == "*" || one == tag;
  });
}

std::string base64urlDecode(std::string_view s) {
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return "";
  }
  out.resize(len);
  return out;
}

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

void acceptLoop(Server::Impl& s, Worker& w);
void startSession(Server::Impl& s, tcp::socket socket, const std::string& address);

}  // namespace

struct Server::Impl {
  ServerOptions options;
  // Open connections, overall and per client address (before the workers: sessions that they
  // destroy last give their slots back here). At the overall cap the accept loops stop
  // (new connections wait in the kernel's queue) until one ends; a client address at its cap has
  // further connections closed at once, so one client cannot take every slot.
  std::mutex connections_mutex;
  std::size_t connections = 0;
  std::unordered_map<std::string, std::size_t> connections_by_address;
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
  std::unique_ptr<GameServer> game_server;
  // Last, so that they go first: the sessions they still hold use everything above.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<asio::signal_set> signals;
  std::optional<asio::signal_set> hangups;
  std::optional<asio::steady_timer> drain_timer;
  std::optional<asio::steady_timer> watchdog_timer;

  explicit Impl(ServerOptions o) : options(std::move(o)) {}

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

  std::optional<std::string> keyName(std::string_view key) { return stores.keys->verify(key); }

  StringResponse text(const http::request<http::string_body>& req, http::status status,
                      std::string body, std::string_view type = "text/plain; charset=utf-8") {
    StringResponse res(status, req.version());
    res.set(http::field::server, "orvo-update-service");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  StringResponse json(const http::request<http::string_body>& req, http::status status,
                      const nlohmann::json& body) {
    return text(req, status, body.dump(), "application/json");
  }
};

namespace {

// One counted connection; it ends when the last session holding it does.
class ConnectionSlot {
 public:
  ConnectionSlot(Server::Impl& server, std::string address) : m_server(server), m_address(std::move(address)) {}
  ~ConnectionSlot() { m_server.releaseConnection(m_address); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  Server::Impl& m_server;
  std::string m_address;
};
using Slot = std::shared_ptr<ConnectionSlot>;

struct OpenBlob {
  int fd = -1;
  std::uint64_t size = 0;
  OpenBlob() = default;
  OpenBlob(const OpenBlob&) = delete;
  OpenBlob& operator=(const OpenBlob&) = delete;
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

// A blob never changes once stored, so one open descriptor serves every answer for it while it
// is kept: an answer then costs no open, stat and close. A few per thread (so no lock), the
// oldest making room; one still being sent stays open until its last answer ends.
class OpenBlobs {
 public:
  // Null, with errno set, when the blob cannot be opened.
  std::shared_ptr<const OpenBlob> open(const std::string& file) {
    for (const auto& [name, blob] : m_kept) {
      if (name == file) return blob;
    }
    auto blob = std::make_shared<OpenBlob>();
    blob->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (blob->fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: these kept ones go first.
      m_kept.clear();
      blob->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    }
    struct stat st {};
    if (blob->fd < 0 || ::fstat(blob->fd, &st) != 0) return nullptr;
    blob->size = static_cast<std::uint64_t>(st.st_size);
    if (m_kept.size() < kKept) {
      m_kept.emplace_back(file, blob);
    } else {
      m_kept[m_next++ % kKept] = {file, blob};
    }
    return blob;
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::vector<std::pair<std::string, std::shared_ptr<const OpenBlob>>> m_kept;
  std::size_t m_next = 0;
};

// One file answer in progress.
struct FileTransfer {
  std::shared_ptr<const OpenBlob> blob;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string head;  // the answer's header, sent before the first byte of the file
  std::size_t head_sent = 0;
};

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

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
  void accept(http::request<http::string_body> req, bool offered_v1, bool authorized) {
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.read_message_max(64 * 1024);
    m_ws.set_option(websocket::stream_base::decorator([offered_v1](websocket::response_type& res) {
      res.set(http::field::server, "orvo-update-service");
      if (offered_v1) res.set(http::field::sec_websocket_protocol, "orvo.v1");
    }));
    m_ws.async_accept(req, [self = this->shared_from_this(), authorized](beast::error_code ec) {
      if (ec) return;
      if (!authorized) {
        return self->m_ws.async_close(websocket::close_reason(kKeyRequiredClose, "API key required"),
                                      [self](beast::error_code) {});
      }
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

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Server::Impl& server, Slot slot)
      : m_stream(std::move(stream)), m_server(server), m_slot(std::move(slot)) {}
  ~HttpSession() { endAnswer(); }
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
    beast::get_lowest_layer(m_stream).expires_after(kReadTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec == http::error::header_limit) {
                                http::request<http::string_body> req;
                                req.keep_alive(false);
                                return self->sendString(self->m_server.text(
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
    const auto& req = m_parser->get();
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    // No route takes a body from a caller without a valid key: an anonymous client must not
    // hold a connection, or make the service hold its bytes, by sending one slowly.
    if (!m_parser->is_done() && req.method() != http::verb::options && !m_server.keyName(req["X-API-Key"])) {
      auto res = path.starts_with("/orvo/control/")
                     ? m_server.json(req, http::status::unauthorized, {{"message", "missing or invalid API key"}})
                     : m_server.text(req, http::status::unauthorized, "missing or invalid API key\n");
      res.keep_alive(false);
      return respond(req, std::move(res));
    }
    const std::size_t limit = path == "/orvo/crashreport" ? kCrashReportLimit : kBodyLimit;
    if (auto length = m_parser->content_length(); length && *length > limit) {
      auto res = m_server.text(req, http::status::payload_too_large, "request body too large\n");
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
                              auto res = self->m_server.text(self->m_parser->get(),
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
      return respond(req, m_server.text(req, http::status::ok, release.manifest_text, "application/json"));
    }
    logRequest(req, 200);
    asio::async_write(m_stream, asio::buffer(*release.manifest_answer),
                      [self = this->shared_from_this(), answer = release.manifest_answer](beast::error_code ec,
                                                                                          std::size_t) {
                        if (ec) return self->close(ec);
                        self->readHeader();
                      });
  }

  void sendString(StringResponse res) {
    auto shared = std::make_shared<StringResponse>(std::move(res));
    http::async_write(m_stream, *shared,
                      [self = this->shared_from_this(), shared](beast::error_code ec, std::size_t) {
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

  // Files and chunk indexes never change for a given hash, which is their entity tag. A cache in
  // front may keep them but must ask again each time ("no-cache"): the same address names another
  // file once a new release is out, and only the service can check the key of the request. A
  // cached copy that is still good gets 304; a download that wants another file than the one now
  // at this address gets 412, rather than bytes of another release.
  std::optional<StringResponse> notModified(const http::request<http::string_body>& req, std::string_view tag) {
    if (auto match = req[http::field::if_match]; !match.empty() && !namesTag(match, tag)) {
      return m_server.text(req, http::status::precondition_failed, "this file has changed: a new release is out\n");
    }
    if (auto none = req[http::field::if_none_match]; !none.empty() && namesTag(none, tag)) {
      StringResponse res = m_server.text(req, http::status::not_modified, "");
      // It stands for the whole file, whose length it does not repeat: a cache would take a zero
      // here as the new length of what it holds.
      res.erase(http::field::content_length);
      cacheable(res, tag);
      return res;
    }
    return std::nullopt;
  }

  template <class Response>
  static void cacheable(Response& res, std::string_view tag) {
    res.set(http::field::etag, tag);
    res.set(http::field::cache_control, "no-cache");
  }

  void sendFile(const http::request<http::string_body>& req, const std::string& file, const std::string& digest) {
    const std::string tag = "\"" + digest + "\"";
    if (auto answered = notModified(req, tag)) return respond(req, std::move(*answered));
    thread_local OpenBlobs open_blobs;
    auto transfer = std::make_shared<FileTransfer>();
    transfer->blob = open_blobs.open(file);
    if (!transfer->blob) {
      log::error("Blob missing").str("file", file).str("error", std::strerror(errno));
      return respond(req, m_server.text(req, http::status::internal_server_error, "file unavailable\n"));
    }
    const auto file_size = transfer->blob->size;
    // A resumed download asks for the rest of a file it has part of; with If-Range, only while
    // that is still the file it has the start of.
    const auto if_range = req[http::field::if_range];
    const ByteRange range = if_range.empty() || if_range == tag ? parseRange(req[http::field::range], file_size)
                                                                : ByteRange{};
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
      StringResponse res = m_server.text(req, http::status::range_not_satisfiable, "range not satisfiable\n");
      res.set(http::field::content_range, "bytes */" + std::to_string(file_size));
      return respond(req, std::move(res));
    }
    const bool part = range.kind == ByteRange::Kind::Part;
    transfer->offset = part ? range.first : 0;
    transfer->size = part ? range.last + 1 : file_size;
    // Written out by hand: this header goes out with every file and every part of one.
    std::string& head = transfer->head;
    head.reserve(400);
    head += req.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += part ? "206 Partial Content\r\n" : "200 OK\r\n";
    head += "Server: orvo-update-service\r\nContent-Type: application/octet-stream\r\n"
            "X-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\nETag: ";
    head += tag;
    head += "\r\nCache-Control: no-cache\r\n";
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
          const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(transfer->size - transfer->offset, 1u << 30));
          n = ::sendfile(socket.native_handle(), transfer->blob->fd, &offset, count);
          if (n > 0) {
            transfer->offset = static_cast<std::uint64_t>(offset);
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
      fileSent(ec);
    }
  }

  // TLS connections: the file is read in large chunks, each handed to the encryption whole, so it
  // leaves as many records in one write. Memory stays flat whatever the file's size; the idle
  // limit applies to each chunk.
  void sendFileChunk(const std::shared_ptr<FileTransfer>& transfer) {
    if (transfer->offset >= transfer->size && transfer->head.empty()) return fileSent({});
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
      if (n < 0) return fileSent(beast::error_code(errno, boost::system::system_category()));
      if (n == 0) return fileSent(shrunk(*transfer));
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
                                self->sendFileChunk(transfer);
                              });
  }

  static beast::error_code shrunk(const FileTransfer& transfer) {
    // The blob is shorter than when it was opened; the answer cannot be completed.
    log::error("Blob shrank while being sent").num("sent", static_cast<std::int64_t>(transfer.offset));
    return asio::error::eof;
  }

  void fileSent(beast::error_code ec) {
    if (ec || !m_keep_alive) return close(ec);
    readHeader();
  }

  void handle(http::request<http::string_body> req) {
    Server::Impl& s = m_server;
    const Target& t = m_target.emplace(splitTarget(req.target()));
    const auto method = req.method();

    if (method == http::verb::options) {
      StringResponse res = s.text(req, http::status::no_content, "");
      res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res.set(http::field::access_control_allow_headers, "X-API-Key, Content-Type");
      res.set(http::field::access_control_max_age, "600");
      return respond(req, std::move(res));
    }

    if (t.path == "/orvo/control/output" && websocket::is_upgrade(req)) return upgrade(std::move(req));

    const bool known = t.path == "/orvo/updates/latest_version" || t.path == "/orvo/updates/files" ||
                       t.path == "/orvo/updates/chunks" ||
                       t.path == "/orvo/crashreport" || t.path.starts_with("/orvo/control/");
    if (!known) return respond(req, s.text(req, http::status::not_found, "not found\n"));

    auto key_name = s.keyName(req["X-API-Key"]);
    if (!key_name) {
      // The console page reads every control answer as JSON with a "message"; a page that sent no
      // key sees the status, and ours asks again with the key.
      if (t.path.starts_with("/orvo/control/")) {
        return respond(req, s.json(req, http::status::unauthorized, {{"message", "missing or invalid API key"}}));
      }
      return respond(req, s.text(req, http::status::unauthorized, "missing or invalid API key\n"));
    }
    if (t.bad_query) return respond(req, s.text(req, http::status::bad_request, "malformed query\n"));

    if (t.path == "/orvo/updates/latest_version" || t.path == "/orvo/updates/files") {
      if (method != http::verb::get && method != http::verb::head) {
        return respond(req, s.text(req, http::status::method_not_allowed, "method not allowed\n"));
      }
      const std::string* target = t.get("target");
      if (!target || target->empty()) {
        return respond(req, s.text(req, http::status::bad_request, "missing query parameter: target\n"));
      }
      auto release = s.stores.releases->latest(*target);
      if (!release) {
        if (is(release.error(), ErrorKind::NotFound)) {
          return respond(req, s.text(req, http::status::bad_request, printable(release.error().text()) + "\n"));
        }
        log::error("Release unreadable").err(release.error());
        return respond(req, s.text(req, http::status::internal_server_error, "release unreadable\n"));
      }
      if (t.path == "/orvo/updates/latest_version") return sendManifest(req, **release);
      const std::string* path = t.get("path");
      if (!path) {
        return respond(req, s.text(req, http::status::bad_request, "missing query parameter: path\n"));
      }
      if (*path == "version.json") return sendManifest(req, **release);
      // The publisher's signature of version.json, which the launcher checks before it runs
      // anything it downloaded.
      if (*path == "version.json.sig") {
        if ((*release)->signature.empty()) {
          return respond(req, s.text(req, http::status::not_found, "this release is not signed\n"));
        }
        return respond(req, s.text(req, http::status::ok, (*release)->signature));
      }
      if (leavesRelease(*path)) {
        return respond(req, s.text(req, http::status::bad_request, "path leaves the release: " + printable(*path) + "\n"));
      }
      auto blob = (*release)->blob_by_path.find(*path);
      if (blob == (*release)->blob_by_path.end()) {
        return respond(req, s.text(req, http::status::not_found, "no such file in the release: " + printable(*path) + "\n"));
      }
      return sendFile(req, blob->second.file, blob->second.digest);
    }

    // A file's chunk index, by the file's SHA-256: what a launcher needs to rebuild the file
    // from what it already has. The files route above serves the chunks as ranges.
    if (t.path == "/orvo/updates/chunks") {
      if (method != http::verb::get && method != http::verb::head) {
        return respond(req, s.text(req, http::status::method_not_allowed, "method not allowed\n"));
      }
      const std::string hash = t.value("hash");
      if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          })) {
        return respond(req, s.text(req, http::status::bad_request, "missing or malformed query parameter: hash\n"));
      }
      auto index = s.stores.releases->chunkIndex(hash);
      if (!index) {
        if (is(index.error(), ErrorKind::NotFound)) {
          return respond(req, s.text(req, http::status::not_found, "no chunk index for this file\n"));
        }
        log::error("Chunk index unreadable").err(index.error());
        return respond(req, s.text(req, http::status::internal_server_error, "chunk index unreadable\n"));
      }
      const std::string tag = "\"" + hash + ".chunks\"";
      if (auto answered = notModified(req, tag)) return respond(req, std::move(*answered));
      StringResponse res = s.text(req, http::status::ok, std::move(*index), "application/octet-stream");
      cacheable(res, tag);
      return respond(req, std::move(res));
    }

    if (t.path == "/orvo/crashreport") {
      if (method != http::verb::post) {
        return respond(req, s.text(req, http::status::method_not_allowed, "method not allowed\n"));
      }
      auto report = models::crashReportFromJson(req.body());
      if (!report) return respond(req, s.text(req, http::status::bad_request, report.error().text() + "\n"));
      char now[32];
      std::time_t clock = std::time(nullptr);
      std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&clock));
      StoredCrashReport stored{0, now, *key_name, t.value("arch"), t.value("os"), t.value("target"), *report};
      auto id = s.stores.crashes->add(stored);
      if (!id) {
        log::error("Storing crash report failed").err(id.error());
        return respond(req, s.text(req, http::status::internal_server_error, "could not store the report\n"));
      }
      log::info("Crash report stored").num("id", *id).str("version", report->version);
      return respond(req, s.json(req, http::status::ok, {{"id", *id}, {"status", "stored"}}));
    }

    // Control: start and stop wait for the process, so they leave the network threads free.
    if (t.path == "/orvo/control/status" && method == http::verb::get) {
      return respond(req, s.json(req, http::status::ok, {{"status", s.game_server->running() ? "running" : "stopped"}}));
    }
    if ((t.path == "/orvo/control/start" || t.path == "/orvo/control/stop") && method == http::verb::post) {
      const bool start = t.path == "/orvo/control/start";
      std::thread([self = this->shared_from_this(), req = std::move(req), start]() mutable {
        auto answer = start ? self->m_server.game_server->start() : self->m_server.game_server->stop();
        auto res = self->m_server.json(req, static_cast<http::status>(answer.status), {{"message", answer.message}});
        asio::post(self->m_stream.get_executor(), [self, req = std::move(req), res = std::move(res)]() mutable {
          self->respond(req, std::move(res));
        });
      }).detach();
      return;
    }
    return respond(req, s.text(req, http::status::not_found, "not found\n"));
  }

  void upgrade(http::request<http::string_body> req) {
    Server::Impl& s = m_server;
    auto origin = req[http::field::origin];
    // Browsers always name the page's origin; anything else may not read the game server's output.
    if (!origin.empty() && !s.originAllowed(origin)) {
      return respond(req, s.text(req, http::status::forbidden, "origin not allowed\n"));
    }
    std::string key(req["X-API-Key"]);
    bool offered_v1 = false;
    anyListItem(req[http::field::sec_websocket_protocol], [&](std::string_view p) {
      if (p == "orvo.v1") offered_v1 = true;
      if (p.starts_with("orvo.key.")) key = base64urlDecode(p.substr(9));
      return false;
    });
    const bool authorized = s.keyName(key).has_value();
    if (authorized) {
      log::info("Output stream opened");
    } else {
      log::info("Output stream without a valid key, closing it after the handshake");
    }
    std::make_shared<OutputSession<Stream>>(std::move(m_stream), s, m_slot)
        ->accept(std::move(req), offered_v1, authorized);
  }

  Stream m_stream;
  asio::steady_timer m_wait_timer{m_stream.get_executor()};
  asio::steady_timer m_delay_timer{m_stream.get_executor()};
  std::uint64_t m_wait_id = 0;
  bool m_keep_alive = true;
  Server::Impl& m_server;
  Slot m_slot;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::optional<Target> m_target;  // the request being answered, once it is read
  std::chrono::steady_clock::time_point m_body_started;
  bool m_answering = false;  // counted in the server's `answering`
};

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

}  // namespace

namespace {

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
  impl->signals.emplace(impl->workers.front()->ioc, SIGINT, SIGTERM);
  impl->hangups.emplace(impl->workers.front()->ioc, SIGHUP);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return m_impl->workers.front()->acceptor.local_endpoint().port(); }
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
  for (std::size_t i = 1; i < s.workers.size(); ++i) threads.emplace_back([w = s.workers[i].get()] { w->ioc.run(); });
  s.workers.front()->ioc.run();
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
