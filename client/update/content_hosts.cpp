/*
 * Downloads a byte range of an object from a list of hosts, trying them in order until the range
 * is complete. fetch walks the hosts and fetchFrom makes the request to one; they share the
 * position at, which moves on as the sink accepts bytes, so the next host continues where the last
 * one stopped. The token and the set of distrusted hosts are guarded by m_mutex, which is not held
 * during a request.
 */
#include "client/update/content_hosts.h"

#include <algorithm>

#include "base/logging/log.h"

namespace orvo {

ContentHosts::ContentHosts(net::HttpClient& http, Options options)
    : m_http(http), m_options(std::move(options)), m_token(m_options.token) {
  // Whoever named a host ("https://cache.example/"), content paths go right after it.
  for (auto& host : m_options.hosts) {
    while (host.ends_with('/')) host.pop_back();
  }
}

std::string ContentHosts::token() {
  std::lock_guard lock(m_mutex);
  return m_token;
}

void ContentHosts::distrust(const std::set<std::size_t>& hosts) {
  std::lock_guard lock(m_mutex);
  for (auto i : hosts) {
    if (m_distrusted.insert(i).second) {
      log::warn("A content host served wrong bytes; not using it again during this update")
          .str("host", m_options.hosts[i]);
    }
  }
}

bool ContentHosts::anyTrusted() const {
  std::lock_guard lock(m_mutex);
  return m_distrusted.size() < m_options.hosts.size();
}

Result<void> ContentHosts::fetch(const std::string& object, std::uint64_t size, std::uint64_t first, std::uint64_t end,
                                 const net::BodySink& sink, const std::function<bool()>& stopped,
                                 std::set<std::size_t>& served) {
  std::uint64_t at = first;
  std::optional<Error> last;
  for (std::size_t i = 0; i < m_options.hosts.size() && at < end; ++i) {
    {
      std::lock_guard lock(m_mutex);
      if (m_distrusted.contains(i)) continue;
    }
    const std::uint64_t before = at;
    bool sink_failed = false;
    auto r = fetchFrom(i, object, size, at, end, sink, stopped, sink_failed);
    // A host whose first bytes the sink refused counts as having served too, though at did not
    // move.
    if (at > before || sink_failed) served.insert(i);
    if (r) return {};
    // A sink error ends the fetch without trying another host; only an Invalid one, meaning wrong
    // bytes, also costs the host its trust.
    if (sink_failed) {
      if (is(r.error(), ErrorKind::Invalid)) distrust({i});
      return r;
    }
    if (stopped && stopped()) return r;
    log::warn("A content host failed; trying the next").err(r.error()).str("host", m_options.hosts[i]).str("object", object);
    last = r.error();
  }
  // Also reached when a host failed after its last needed byte had come: the range is complete, so
  // that error is dropped.
  if (at >= end) return {};
  if (last) return fail(*last);
  return fail("no content host is left to fetch " + object + " from", ErrorKind::Invalid);
}

Result<void> ContentHosts::fetchFrom(std::size_t i, const std::string& object, std::uint64_t size,
                                     std::uint64_t& at, std::uint64_t end,
                                     const net::BodySink& sink, const std::function<bool()>& stopped,
                                     bool& sink_failed) {
  // Runs at most twice: a 403 in the first round may renew the token, and a 403 in the second
  // falls through to the status error.
  for (bool renewed = false;; renewed = true) {
    net::HttpRequest req;
    const std::string held = token();
    req.url = m_options.hosts[i] + "/orvo/content/" + object + (held.empty() ? "" : "?token=" + net::formEncode(held));
    req.host_bound_headers.clear();
    const bool whole = at == 0 && end == size;
    // A cache keeps whole objects best; a part is asked for only where one is wanted.
    if (!whole) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(at) + "-" + std::to_string(end - 1));
    }
    std::string content_range;
    req.on_header = [&](std::string_view name, std::string_view value) {
      if (net::isHeader(name, "content-range")) content_range = value;
    };
    // Starts with the request, so the time until the first byte counts towards the stall limit
    // too.
    auto last_byte = std::chrono::steady_clock::now();
    bool stalled = false;
    req.cancelled = [&] {
      if (stopped && stopped()) return true;
      stalled = std::chrono::steady_clock::now() - last_byte > m_options.stall;
      return stalled;
    };
    auto response = m_http.send(req, [&](long status) -> net::BodySink {
      // The range must start exactly at the position asked for, or the bytes would land in the
      // wrong place.
      const bool part_ok = status == 206 && content_range.starts_with("bytes " + std::to_string(at) + "-");
      // A host that ignores ranges sends the whole object: usable for a part from its start.
      if (!part_ok && !(status == 200 && at == 0)) return nullptr;
      return [&](std::string_view chunk) -> Result<void> {
        last_byte = std::chrono::steady_clock::now();
        // Cuts off what lies past end: if a whole object comes for a request of 0 to 300 and the
        // first chunk has 500 bytes, 300 are passed on, and later chunks become empty.
        chunk = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at)));
        auto r = sink(chunk);
        if (!r) {
          sink_failed = true;
          return r;
        }
        at += chunk.size();
        return {};
      };
    });
    if (sink_failed) return fail(response ? Error("the content sink failed") : response.error());
    if (!response) {
      if (stalled) return fail("no bytes for " + std::to_string(m_options.stall.count()) + " s", ErrorKind::Network);
      return fail(response.error());
    }
    if (response->status == 403 && !renewed && m_options.renew_token) {
      std::string fresh = m_options.renew_token();
      std::lock_guard lock(m_mutex);
      // held is the copy this request used, so getting it back means that a second try would bring
      // the same refusal.
      if (fresh.empty() || fresh == held) return fail("the content host refused the token", ErrorKind::Network);
      m_token = std::move(fresh);
      continue;
    }
    if (response->status != 200 && response->status != 206) {
      return fail("the content host answered with status code " + std::to_string(response->status), ErrorKind::Network);
    }
    if (response->body_error) return fail(wrap("failed to read response body: ", *response->body_error));
    if (at < end) {
      return fail("the content host sent " + object + " only up to byte " + std::to_string(at), ErrorKind::Network);
    }
    return {};
  }
}

}  // namespace orvo
