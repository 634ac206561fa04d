#pragma once

// The hosts an update fetches release content from by its hash (/orvo/content/<sha256>), in
// order: caches and mirrors first, the service itself last. A host that fails (an error, a stall)
// hands over to the next, which goes on where it stopped; a host that served a wrong byte is not
// asked again during this update. Thread-safe: the files of an update travel side by side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/net/http_client.h"

namespace orvo {

class ContentHosts {
 public:
  struct Options {
    // Base addresses, in the order to try them (each serves /orvo/content/ below it).
    std::vector<std::string> hosts;
    std::string token;  // sent as ?token= when not empty
    // A fresh token when a host refuses the one held (it expired during a long update); empty:
    // none to be had.
    std::function<std::string()> renew_token;
    // A host that sends nothing for this long is given up for the next.
    std::chrono::seconds stall{10};
  };

  ContentHosts(net::HttpClient& http, Options options);

  // Bytes [first, end) of the object `object` (of `size` bytes) to `sink`, from the first host still trusted. The
  // hosts whose bytes reached the sink are added to `served`. A sink error of ErrorKind::Invalid
  // (the bytes were wrong) distrusts the host that sent them and comes back as it is, as do the
  // sink's other errors and every error once `stopped` holds; when no host could send them, the
  // last host's error.
  [[nodiscard]] Result<void> fetch(const std::string& object, std::uint64_t size, std::uint64_t first, std::uint64_t end,
                                   const net::BodySink& sink, const std::function<bool()>& stopped,
                                   std::set<std::size_t>& served);

  // Asks none of `hosts` again during this update.
  void distrust(const std::set<std::size_t>& hosts);
  // Whether any host is still trusted.
  [[nodiscard]] bool anyTrusted() const;
  [[nodiscard]] const std::string& host(std::size_t i) const { return m_options.hosts[i]; }
  [[nodiscard]] std::size_t count() const { return m_options.hosts.size(); }

 private:
  // One request to host `i` from `at` to `end`; `at` moves on with every byte the sink took.
  [[nodiscard]] Result<void> fetchFrom(std::size_t i, const std::string& object, std::uint64_t size,
                                       std::uint64_t& at, std::uint64_t end,
                                       const net::BodySink& sink, const std::function<bool()>& stopped,
                                       bool& sink_failed);
  [[nodiscard]] std::string token();

  net::HttpClient& m_http;
  Options m_options;
  mutable std::mutex m_mutex;
  std::set<std::size_t> m_distrusted;
  std::string m_token;
};

}  // namespace orvo
