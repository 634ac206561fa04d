#include "client/shell/browser_shell.h"

#include <csignal>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include "base/logging/log.h"
#include "client/shell/assets.h"
#include "client/shell/browser_window.h"
#include "client/shell/window_page.h"

namespace orvo::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Gives 24 random bytes as 48 hex digits. sodium_bin2hex also writes a closing zero, hence the
// buffer of 49 and the pop_back. sodium_init returns 1 when it has run before, so only a negative
// value is a failure, and then the process ends rather than serve pages under a guessable path.
std::string randomSecret() {
  unsigned char bytes[24];
  if (sodium_init() < 0) std::abort();
  randombytes_buf(bytes, sizeof bytes);
  std::string hex(sizeof bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, sizeof bytes);
  hex.pop_back();
  return hex;
}

}  // namespace

class WsSession;

// State shared by run(), the sessions and the threads of hooks and calls. The mutex guards
// sessions, dialogs, next_dialog and stopped. The port, window and window_index are set in run()
// before the first connection is handled, and are read without it.
struct BrowserShell::Impl {
  BrowserShellOptions options;
  asio::io_context ioc{1};
  std::string secret = randomSecret();
  std::uint16_t port = 0;
  const WindowOptions* window = nullptr;
  BrowserShell* self = nullptr;

  mutable std::mutex mutex;
  std::set<std::shared_ptr<WsSession>> sessions;
  // The message is kept so that a page connecting while the dialog is open can be shown it too;
  // the promise wakes the thread waiting in showDialog.
  struct PendingDialog {
    nlohmann::json message;
    std::promise<Result<std::string>> answer;
  };
  std::map<std::int64_t, PendingDialog> dialogs;
  // Starts at 1 because onShellMessage reads a missing id as 0, which must match no dialog.
  std::int64_t next_dialog = 1;
  bool stopped = false;
  std::string window_index;  // the entry page as a window serves it
  asio::steady_timer page_gone{ioc};

  void broadcast(const nlohmann::json& message);
  void onSessionOpen(const std::shared_ptr<WsSession>& s);
  void onSessionClosed(const std::shared_ptr<WsSession>& s);
  void onMessage(const std::shared_ptr<WsSession>& s, const std::string& text);
  // The shell's own messages (a link to open, a dialog's answer); false for a call.
  bool onShellMessage(const Bridge::Json& message);
  Result<std::string> showDialog(nlohmann::json message);
  bool allowedHost(std::string_view host) const;
  bool allowedOrigin(std::string_view origin) const;
};

// One page's WebSocket: everything it is sent leaves in the order it was queued.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, BrowserShell::Impl& shell)
      : m_ws(std::move(socket)), m_shell(shell) {}

  void accept(http::request<http::string_body> request) {
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message makes the read fail, which ends the session.
    m_ws.read_message_max(Bridge::kMessageBytes);
    // The HTTP parser has already read the upgrade request, so it is passed in instead of being
    // read from the socket. The session is registered once the handshake succeeds; after a failure
    // nothing holds it any more and its socket closes with it.
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_shell.onSessionOpen(self);
      self->read();
    });
  }

  // Thread-safe.
  void send(std::string text) {
    // Posting keeps m_queue on the server's thread, so it needs no lock. A WebSocket allows one
    // write at a time: a queue of exactly 1 means none is running, and with three quick sends the
    // first starts writing and writeNext takes the other two in turn.
    asio::post(m_ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->m_queue.push_back(std::move(text));
      if (self->m_queue.size() == 1) self->writeNext();
    });
  }

  void close() {
    asio::post(m_ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->m_ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      self->m_ws.next_layer().close(ec);
    });
  }

 private:
  void read() {
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->m_shell.onSessionClosed(self);
        return;
      }
      std::string text = beast::buffers_to_string(self->m_buffer.data());
      // async_read appends to the buffer, so the message must be consumed or the next one would
      // arrive glued to it.
      self->m_buffer.consume(self->m_buffer.size());
      self->m_shell.onMessage(self, text);
      self->read();
    });
  }

  void writeNext() {
    m_ws.text(true);
    // The buffer only points at the string's bytes, so the text stays at the front of the queue
    // until its write has finished.
    m_ws.async_write(asio::buffer(m_queue.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->m_queue.clear();
                         return;
                       }
                       self->m_queue.pop_front();
                       if (!self->m_queue.empty()) self->writeNext();
                     });
  }

  websocket::stream<tcp::socket> m_ws;
  BrowserShell::Impl& m_shell;
  beast::flat_buffer m_buffer;
  std::deque<std::string> m_queue;
};

namespace {

// One HTTP connection: serves page files, or hands a bridge upgrade to a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, BrowserShell::Impl& shell)
      : m_stream(std::move(socket)), m_shell(shell) {}

  void start() { read(); }

 private:
  void read() {
    // A parser reads a single message, so each request gets a new one. m_buffer stays, as it may
    // already hold the start of the next request.
    m_parser.emplace();
    m_parser->body_limit(64 * 1024);
    m_parser->header_limit(16 * 1024);
    // Covers reading the request and writing its response; a kept-alive connection that stays idle
    // this long is dropped.
    m_stream.expires_after(std::chrono::seconds(30));
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->handle(self->m_parser->release());
                     });
  }

  void handle(http::request<http::string_body> request) {
    const std::string prefix = "/" + m_shell.secret + "/";
    // A view into `request`, so it must not be used after the request is moved into accept below.
    std::string_view target = request.target();
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);

    if (!m_shell.allowedHost(request[http::field::host])) {
      return respond(request, http::status::forbidden, "text/plain", "forbidden host\n");
    }
    if (websocket::is_upgrade(request)) {
      // Browsers let a page of any site open a WebSocket to this machine, but they name that site
      // in Origin. A request without the header compares as empty and is refused.
      if (target != prefix + "bridge" || !m_shell.allowedOrigin(request[http::field::origin])) {
        return respond(request, http::status::forbidden, "text/plain", "forbidden\n");
      }
      // The stream's 30 seconds would otherwise still apply; the WebSocket brings its own
      // timeouts, set in accept.
      m_stream.expires_never();
      std::make_shared<WsSession>(m_stream.release_socket(), m_shell)->accept(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond(request, http::status::method_not_allowed, "text/plain", "method not allowed\n");
    }
    if (!target.starts_with(prefix)) {
      return respond(request, http::status::not_found, "text/plain", "not found\n");
    }
    // What follows the secret is the file's path; an empty rest, as in "/<secret>/", gives the
    // entry page.
    auto asset = findPageAsset(target.substr(prefix.size()));
    if (!asset) return respond(request, http::status::not_found, "text/plain", "not found\n");
    if (asset->path == "index.html" && !m_shell.window_index.empty()) {
      return respond(request, http::status::ok, asset->content_type, m_shell.window_index);
    }
    respond(request, http::status::ok, asset->content_type, asset->data);
  }

  void respond(const http::request<http::string_body>& request, http::status status,
               std::string_view type, std::string_view body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // The path holds the secret, and a Referer header could carry it to a site the page links to.
    res->set("Referrer-Policy", "no-referrer");
    res->keep_alive(request.keep_alive());
    if (request.method() != http::verb::head) res->body() = std::string(body);
    res->prepare_payload();
    // A HEAD answer names the length GET would have, without a body. This has to follow
    // prepare_payload, which sets the length from the empty body.
    if (request.method() == http::verb::head) res->content_length(body.size());
    // The handler holds `res` because async_write uses the response until it is done.
    http::async_write(m_stream, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) {
                          beast::error_code ignored;
                          self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream m_stream;
  BrowserShell::Impl& m_shell;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
};

// Each accepted connection queues the next accept; an error ends the loop. The acceptor is held by
// reference and belongs to run(), so it must live as long as handlers can run.
void acceptLoop(tcp::acceptor& acceptor, BrowserShell::Impl& shell) {
  acceptor.async_accept([&acceptor, &shell](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpSession>(std::move(socket), shell)->start();
    acceptLoop(acceptor, shell);
  });
}

}  // namespace

bool BrowserShell::Impl::allowedHost(std::string_view host) const {
  // Refuses pages of other sites that reach this port through a rebound host name.
  const std::string p = ":" + std::to_string(port);
  // The port must be present: with port 4321, "localhost:4321" passes and "localhost" does not.
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool BrowserShell::Impl::allowedOrigin(std::string_view origin) const {
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

// Reaches the pages connected now; one that connects later does not get the message. Invalid UTF-8
// is replaced rather than making dump throw. Holding the lock here is brief, as send only posts.
void BrowserShell::Impl::broadcast(const nlohmann::json& message) {
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mutex);
  for (const auto& s : sessions) s->send(text);
}

void BrowserShell::Impl::onSessionOpen(const std::shared_ptr<WsSession>& s) {
  {
    std::lock_guard lock(mutex);
    sessions.insert(s);
    // A reload closes one session and opens another; cancelling the timer keeps that from ending
    // the launcher.
    page_gone.cancel();
    if (options.window_page) s->send(nlohmann::json{{"type", "shell"}, {"linksOutside", true}}.dump());
    // Done under the same lock as the insert: a dialog opened at this moment either finds the
    // session in the set or is found here in the map, so the page gets it exactly once.
    for (const auto& [id, dialog] : dialogs) s->send(dialog.message.dump());
  }
  if (window && window->on_dom_ready) {
    // On a thread of its own, because the hook may open a dialog and wait, while the answer has to
    // come in through the server's thread. It runs for every page that connects, reloads included.
    std::thread([this] { window->on_dom_ready(*self); }).detach();
  }
}

void BrowserShell::Impl::onSessionClosed(const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(mutex);
  sessions.erase(s);
  // A grace of zero means that the pages' leaving does not end the run.
  if (!sessions.empty() || stopped || options.page_grace.count() == 0) return;
  // Runs on the server's own thread, as every session's handlers do.
  page_gone.expires_after(options.page_grace);
  page_gone.async_wait([this](beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard again(mutex);
      // The timer may have expired just before a new page cancelled it, so the set is looked at
      // again.
      if (!sessions.empty()) return;
    }
    log::info("The launcher's page has closed; ending");
    self->Quit();
  });
}

void BrowserShell::Impl::onMessage(const std::shared_ptr<WsSession>& s, const std::string& text) {
  if (!window || !window->bridge) return;
  // A call can outlast its page. The weak pointer lets the session go meanwhile, and the answer is
  // then dropped.
  std::weak_ptr<WsSession> weak = s;
  window->bridge->receive(
      text,
      [weak](Bridge::Json answer) {
        if (auto session = weak.lock()) {
          session->send(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
      },
      [this](const Bridge::Json& message) { return onShellMessage(message); });
}

// Runs on the bridge's thread for the message, not the server's. A message of a known type returns
// true even when its fields are wrong, so that it is not answered as a malformed call.
bool BrowserShell::Impl::onShellMessage(const Bridge::Json& message) {
  const std::string type = message.contains("type") && message["type"].is_string() ? message["type"].get<std::string>() : "";
  if (type == "openLink") {
    if (!options.window_page || !options.open_link || !message.contains("url") || !message["url"].is_string()) return true;
    std::string address = message["url"].get<std::string>();
    if (isOutsideLink(address)) options.open_link(address);
    return true;
  }
  if (type == "dialogAnswer") {
    std::lock_guard lock(mutex);
    const auto id = message.contains("id") && message["id"].is_number_integer() ? message["id"].get<std::int64_t>() : 0;
    auto it = dialogs.find(id);
    // Every page shows the dialog, so a second answer can arrive after the first; the first one
    // counts.
    if (it == dialogs.end()) return true;
    const bool named = message.contains("answer") && message["answer"].is_string();
    it->second.answer.set_value(named ? message["answer"].get<std::string>() : std::string());
    dialogs.erase(it);
    // Tells all pages, the answering one included, to take the dialog down.
    const std::string closed = nlohmann::json{{"type", "dialogClosed"}, {"id", id}}.dump();
    for (const auto& other : sessions) other->send(closed);
    return true;
  }
  return false;
}

// Blocks its caller until a page answers or the run ends; with no page connected it waits for one.
// It must not be called on the server's thread, which has to read the answer.
Result<std::string> BrowserShell::Impl::showDialog(nlohmann::json message) {
  std::future<Result<std::string>> answer;
  {
    std::lock_guard lock(mutex);
    // Checked under the lock that run() holds while it fails the open dialogs; a dialog added
    // after that would wait forever.
    if (stopped) return fail("the window has closed");
    const std::int64_t id = next_dialog++;
    message["id"] = id;
    auto& pending = dialogs[id];
    pending.message = message;
    answer = pending.answer.get_future();
    for (const auto& s : sessions) s->send(message.dump());
  }
  // Waited for without the lock, since onShellMessage needs it to deliver the answer.
  return answer.get();
}

BrowserShell::BrowserShell(BrowserShellOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  m_impl->self = this;
}

// Defined here because deleting the Impl needs its full definition.
BrowserShell::~BrowserShell() = default;

std::unique_ptr<BrowserShell> BrowserShell::create(BrowserShellOptions options) {
  return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(options)));
}

// Blocks until Quit. `options` must outlive the call, as the sessions and the hook threads refer
// to it.
Result<void> BrowserShell::run(const WindowOptions& options) {
  Impl& impl = *m_impl;
  impl.window = &options;
  tcp::acceptor acceptor(impl.ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl.options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. reuse_address
  // lets a restart take a fixed port while old connections on it are still winding down.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(impl.options.port) + ": " + ec.message());
  // With port 0 the system picks a free one. It is read back because the address and the Host and
  // Origin checks need the real number.
  impl.port = acceptor.local_endpoint().port();
  if (impl.options.window_page) {
    if (auto index = findPageAsset("index.html")) {
      impl.window_index = windowEntryPage(index->data, options.title, options.background);
    }
  }
  acceptLoop(acceptor, impl);

  // A log-out, a shut-down, kill or Ctrl+C: the same end as closing the window, through the
  // shut-down hook, so that the next start sees no crash.
  asio::signal_set signals(impl.ioc, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
  signals.async_wait([this](beast::error_code e, int) {
    if (!e) Quit();
  });

  const std::string address = "http://127.0.0.1:" + std::to_string(impl.port) + "/" +
                              impl.secret + "/index.html";
  // The socket listens already, so a browser opened by this hook can connect at once; its request
  // waits until ioc.run() starts below.
  if (impl.options.on_listening) impl.options.on_listening(address);
  if (options.on_startup) {
    // Off this thread, because a dialog shown by the hook is answered only while ioc.run() is
    // running.
    std::thread([this, &options] { options.on_startup(*this); }).detach();
  }

  impl.ioc.run();

  {
    std::lock_guard lock(impl.mutex);
    impl.stopped = true;
    // Wakes the threads blocked in showDialog with an error.
    for (auto& [id, dialog] : impl.dialogs) dialog.answer.set_value(fail("the window has closed"));
    impl.dialogs.clear();
    impl.sessions.clear();
  }
  if (options.on_shutdown) options.on_shutdown();
  return {};
}

Result<std::string> BrowserShell::MessageDialog(const MessageDialogOptions& options) {
  // Where the system has dialogs of its own (Windows), the player gets those, page or no page.
  if (hasNativeDialogs()) return nativeMessageDialog(options, nullptr);
  nlohmann::json message = {{"type", "dialog"},
                             {"kind", dialogKindName(options.kind)},
                             {"title", options.title},
                             {"message", options.message}};
  if (!options.default_button.empty()) message["defaultButton"] = options.default_button;
  return m_impl->showDialog(std::move(message));
}

Result<std::string> BrowserShell::OpenDirectoryDialog(std::string_view title) {
  if (hasNativeDialogs()) return nativeFolderDialog(title, nullptr);
  return m_impl->showDialog({{"type", "folder"}, {"title", title}});
}

void BrowserShell::EmitEvent(std::string_view name, const nlohmann::json& payload) {
  m_impl->broadcast({{"event", name}, {"payload", payload}});
}

// Asks every connected page to run the script; no result comes back.
void BrowserShell::ExecJS(std::string_view script) {
  m_impl->broadcast({{"type", "exec"}, {"script", script}});
}

// A browser tab cannot be hidden by the page's server; the launcher's state does not depend on it.
void BrowserShell::Hide() { log::debug("Hide requested; the browser shell has no window to hide"); }
void BrowserShell::Show() {}

// Counts pages whose handshake is done; other threads may poll it.
std::size_t BrowserShell::pageCount() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->sessions.size();
}

// Only posts, so it can be called from any thread and returns before the run has ended; called
// before run(), it takes effect once the loop starts. stop() is needed because the pending accept
// and signal wait would keep ioc.run() going.
void BrowserShell::Quit() {
  asio::post(m_impl->ioc, [impl = m_impl.get()] {
    std::lock_guard lock(impl->mutex);
    for (const auto& s : impl->sessions) s->close();
    impl->ioc.stop();
  });
}

}  // namespace orvo::shell
