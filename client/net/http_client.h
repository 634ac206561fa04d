#pragma once

// The launcher's HTTP client over libcurl: certificates verified, a connect limit and a stall
// limit so a dead service never hangs a caller, redirects followed only to the same scheme or to
// HTTPS, and the API key header never sent to another host than the one asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvo::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Headers dropped when a redirect leads to another host (the API key).
  std::vector<std::string> host_bound_headers = {"X-API-Key"};
  // Learns each header of the answer (name as sent, value trimmed) before its body arrives; a
  // redirect's headers come first, each answer's after its status line.
  std::function<void(std::string_view name, std::string_view value)> on_header;
  // Asked several times a second, data or not: true ends the transfer with an error.
  std::function<bool()> cancelled;
};

struct HttpLimits {
  std::chrono::seconds connect{30};
  // A transfer that receives nothing for this long ends with the client's error.
  std::chrono::seconds stall{60};
  int max_redirects = 10;
  // Certificate authorities to trust instead of the system's (tests, private deployments).
  std::string ca_file;
};

// Receives the body of an answer, chunk by chunk, once its status is known. Returning an error
// aborts the transfer; the error comes back from send.
using BodySink = std::function<Result<void>(std::string_view chunk)>;
// Decides from the status whether the body is wanted, and by whom: a null sink drops it.
using SinkChooser = std::function<BodySink(long status)>;

struct HttpResponse {
  long status = 0;
  // Set when the status arrived but the body broke off (connection lost, stall limit).
  std::optional<Error> body_error;
};

// Its requests, from any thread, keep their connections, DNS answers and TLS sessions for each
// other (copies share them too).
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});

  // Sends the request. Fails with ErrorKind::Invalid when the address cannot be used at all, and
  // ErrorKind::Network when no answer came (the transfer's text kept); a sink's error ends the
  // transfer and is returned as it is.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, const SinkChooser& choose);

  // Sends and collects at most `limit` bytes of the body (the rest is dropped unread).
  [[nodiscard]] Result<std::pair<HttpResponse, std::string>> fetch(const HttpRequest& request,
                                                                  std::size_t limit);

 private:
  struct Shared;

  HttpLimits m_limits;
  std::shared_ptr<Shared> m_shared;
};

// Whether header `name` is `lower` (written in lower case): header names compare without case.
[[nodiscard]] bool isHeader(std::string_view name, std::string_view lower);

// Form encoding of one key or value: letters, digits and "-_.~" stay, space becomes "+",
// everything else "%XX" in upper case.
[[nodiscard]] std::string formEncode(std::string_view s);
// key=value pairs sorted by key and joined with "&".
[[nodiscard]] std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace orvo::net
