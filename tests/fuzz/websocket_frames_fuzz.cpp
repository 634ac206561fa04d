// WebSocket frames as a page sends them: to the service's console output stream, or to the
// launcher's own shell, whose text messages are bridge calls. The first byte picks the peer; the
// rest is what arrives after the handshake.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "client/shell/bridge.h"
#include "service/game_server.h"
#include "tests/fuzz/fuzz_support.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  if (size < 1) return 0;
  const bool console = data[0] & 1;
  static shell::Bridge bridge;
  static const bool bound = [] {
    bridge.bind("App", "Echo", [](const shell::Bridge::Json& args) -> Result<shell::Bridge::Json> {
      return args;
    });
    return true;
  }();
  (void)bound;

  boost::asio::io_context ioc;
  // The page's end takes what the peer writes (the handshake's answer, pongs, the close); the
  // input is all the page sends, then its end closes.
  websocket::stream<beast::test::stream> ws(ioc);
  beast::test::stream page(ioc);
  ws.next_layer().connect(page);
  ws.next_layer().append(fuzz::text(data + 1, size - 1));
  ws.next_layer().close_remote();
  http::request<http::string_body> handshake{http::verb::get, "/orvo/ws", 11};
  handshake.set(http::field::host, "127.0.0.1");
  handshake.set(http::field::upgrade, "websocket");
  handshake.set(http::field::connection, "upgrade");
  handshake.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  handshake.set(http::field::sec_websocket_version, "13");
  ws.read_message_max(console ? service::kOutputStreamMessageMax : shell::Bridge::kMessageBytes);
  beast::error_code ec;
  ws.accept(handshake, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  for (int messages = 0; messages < 64; ++messages) {
    ws.read(buffer, ec);
    if (ec) break;
    if (!console && ws.got_text()) (void)bridge.answer(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  return 0;
}
