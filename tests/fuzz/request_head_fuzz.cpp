// A request's line and header fields as a client sends them to the service, read within the
// service's header limit, then what the service reads of them: the target and its query, the
// route, the Range, the entity tags and the WebSocket subprotocols that carry a key.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>

#include "service/routes/route_table.h"
#include "service/transport/range.h"
#include "service/transport/request_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::service;
  orvo::fuzz::quietLog();
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_header_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) return 0;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();

  const Target target = splitTarget(req.target());
  (void)printable(req.target());
  for (const auto& [key, value] : target.query) (void)printable(value);
  if (const Route* route = findRoute(target.path)) (void)route->takes(req.method());

  for (const std::uint64_t file_size : {0ull, 1ull, 1000ull, 1ull << 40}) {
    const ByteRange range = parseRange(req[http::field::range], file_size);
    // A part it serves lies within the file.
    if (range.kind == ByteRange::Kind::Part &&
        (range.first > range.last || range.last >= file_size))
      orvo::fuzz::fault("a range served lies outside the file");
  }
  (void)namesTag(req[http::field::if_match], "\"4f2a\"");
  (void)namesTag(req[http::field::if_none_match], "\"4f2a\"");
  anyListItem(req[http::field::sec_websocket_protocol], [](std::string_view p) {
    if (p.starts_with("orvo.key.")) (void)base64urlDecode(p.substr(9));
    return false;
  });
  return 0;
}
