/*
 * Sends HTTP requests through libcurl, one hop at a time. send opens a fresh easy handle for each
 * hop, follows redirects itself so that it can check where they lead, and passes the body to a
 * sink chosen from the status. A Transfer on its stack links curl's callbacks to the hop they
 * belong to. The handles of one client draw on a common share object, guarded by one mutex per
 * kind of data. fetch is send with a collecting sink; the encoding helpers serve callers that
 * build addresses.
 */
#include "client/net/http_client.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

namespace orvo::net {
namespace {

// State of one hop, reached by the curl callbacks through a raw pointer, so it must outlive
// curl_easy_perform. A callback can only return a count or a flag to curl; the status and the
// sink's own error are left here for send to read afterwards.
struct Transfer {
  const SinkChooser* choose = nullptr;
  long status = 0;
  bool status_known = false;
  BodySink sink;
  std::optional<Error> sink_error;
  CURL* curl = nullptr;
  bool redirecting = false;
  const HttpRequest* request = nullptr;
};

// Returning 1 makes curl abort. send then reports a failure if no status had come, or else the
// status with body_error set.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancelled && t->request->cancelled() ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->request->on_header) return n;
  std::string_view line(data, n);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // a status line or the blank line
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  t->request->on_header(line.substr(0, colon), trim(line.substr(colon + 1)));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->status_known) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    t->status_known = true;
    t->redirecting = t->status >= 300 && t->status < 400;
    if (!t->redirecting) t->sink = (*t->choose)(t->status);
  }
  if (t->redirecting) return n;
  if (!t->sink) return 0;  // body not wanted: stop reading it
  if (auto r = t->sink(std::string_view(data, n)); !r) {
    t->sink_error = r.error();
    return 0;
  }
  return n;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(std::string("parse \"") + url + "\": " + curl_url_strerror(rc), ErrorKind::Invalid);
  }
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, {CURLUPART_HOST, &parts.host},
                           {CURLUPART_PORT, &parts.port}}) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) {
      *out = lower(v);
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  return parts;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What the client's requests keep for each other: open connections, DNS answers and TLS
// sessions. A player's service is tens of milliseconds away, and a new connection (with TLS, a
// handshake) for every one of an update's requests cost more than the files themselves.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    globalInit();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    // curl keeps this address for the lock callbacks, so the object must stay where it is; copying
    // is deleted for that reason.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Each kept where this libcurl can share it; one it cannot is simply made again per request.
    for (curl_lock_data what :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      (void)curl_share_setopt(share, CURLSHOPT_SHARE, what);
    }
  }
  // Runs when the last copy of the client goes. No handle may still use the share by then; send
  // cleans up each of its handles before it returns.
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(HttpLimits limits)
    : m_limits(std::move(limits)), m_shared(std::make_shared<Shared>()) {}

// Works byte by byte: "a b/c" becomes "a+b%2Fc", the slash 0x2F giving the digits 2 and 15. The
// bytes are taken as unsigned, or one above 0x7F could index kHex with a negative number.
std::string formEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += formEncode(k) + "=" + formEncode(v);
  }
  return out;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const SinkChooser& choose) {
  globalInit();
  for (char c : request.url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("parse \"" + request.url + "\": invalid control character in URL",
                  ErrorKind::Invalid);
    }
  }
  if (request.url.find("://") == std::string::npos) {
    return fail("Get \"" + request.url + "\": unsupported protocol scheme \"\"", ErrorKind::Network);
  }
  auto origin = parseUrl(request.url);
  if (!origin) return fail(origin.error());

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  bool same_host = true;
  for (int hop = 0;; ++hop) {
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl_easy_init failed", ErrorKind::Network);
    char curl_error[CURL_ERROR_SIZE] = {};
    Transfer t{.choose = &choose, .curl = curl, .request = &request};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      const bool bound = std::find(request.host_bound_headers.begin(),
                                   request.host_bound_headers.end(),
                                   name) != request.host_bound_headers.end();
      if (bound && !same_host) continue;
      // "Name;" is curl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Without this, curl may add "Expect: 100-continue" to a larger POST and wait for the go-ahead
    // before it sends the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (m_shared->share) curl_easy_setopt(curl, CURLOPT_SHARE, m_shared->share);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_limits.connect.count()));
    // Less than one byte a second for the whole stall time ends the transfer. Nothing limits the
    // total time, so a slow but moving download may go on.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_limits.stall.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!m_limits.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_limits.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (request.cancelled) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // curl keeps only the pointer, so body must stay unchanged until the transfer is over.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    const std::string next = location ? location : "";
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (t.sink_error) return fail(*t.sink_error);
    // A write error that gets this far means onBody had a null sink and returned 0: a body nobody
    // wanted, not a failure. A 404 whose page is refused that way comes back as a plain 404.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.status_known)) {
      std::string text = curl_error[0] ? curl_error : curl_easy_strerror(rc);
      Error e(method + " \"" + url + "\": " + text, ErrorKind::Network);
      if (status == 0) return fail(e);
      return HttpResponse{status, e};
    }
    if (!t.status_known) {
      t.status = status;
      if (!(status >= 300 && status < 400)) {
        // No body arrived; the chooser still learns the status.
        if (BodySink sink = choose(status)) {
          // The empty chunk gives the sink one call even for an empty body, so a refusal it
          // carries, as in downloadFileFrom, is not lost.
          if (auto r = sink({}); !r) return fail(r.error());
        }
      }
    }
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                          status == 308;
    if (!redirect || next.empty()) return HttpResponse{status};
    // With a limit of 10, hop 9 is the tenth request; if it too is answered by a redirect, no
    // eleventh is sent.
    if (hop + 1 >= m_limits.max_redirects) {
      return fail(method + " \"" + next + "\": stopped after " +
                      std::to_string(m_limits.max_redirects) + " redirects",
                  ErrorKind::Network);
    }
    auto target = parseUrl(next);
    if (!target) return fail(target.error());
    auto current = parseUrl(url);
    // Never from HTTPS down to plain HTTP: the key and the content would travel in the clear.
    if (current && current->scheme == "https" && target->scheme != "https") {
      return fail(method + " \"" + next + "\": refused redirect from https to " + target->scheme,
                  ErrorKind::Network);
    }
    if (target->scheme != "http" && target->scheme != "https") {
      return fail(method + " \"" + next + "\": refused redirect to " + target->scheme,
                  ErrorKind::Network);
    }
    // Once false it stays false: going from a to b and back to a does not bring the key back. The
    // port counts too, so a redirect from http to https on one host (80 to 443) also drops it.
    same_host = same_host && target->host == origin->host && target->port == origin->port;
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = next;
  }
}

// Past the limit the sink still reports success, so the transfer runs to its end and the caller is
// not told that the body was cut. A body that broke off shows only in the response's body_error.
Result<std::pair<HttpResponse, std::string>> HttpClient::fetch(const HttpRequest& request,
                                                               std::size_t limit) {
  std::string body;
  auto response = send(request, [&](long) -> BodySink {
    return [&](std::string_view chunk) -> Result<void> {
      // With a limit of 4096 and 4000 bytes held, a chunk of 200 adds its first 96; once the limit
      // is reached, nothing more is added.
      body.append(chunk.substr(0, limit - std::min(limit, body.size())));
      return {};
    };
  });
  if (!response) return fail(response.error());
  return std::pair{*response, std::move(body)};
}

// Only name is lowered, so a capital letter in lower never matches. The sizes are compared first
// because std::equal reads as many characters from lower as name has.
bool isHeader(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace orvo::net
