#pragma once

// One request as a route sees it, and the ways it may be answered. The transport implements it
// for each connection (plain or TLS); a route never touches a socket.

#include <functional>
#include <string>

#include "service/key_store.h"
#include "service/release_store.h"
#include "service/transport/answers.h"
#include "service/transport/request_text.h"

namespace orvo::service {

class Exchange {
 public:
  virtual ~Exchange() = default;

  [[nodiscard]] virtual const Request& request() const = 0;
  [[nodiscard]] virtual const Target& target() const = 0;
  // The name of the caller's API key, checked before the route runs.
  [[nodiscard]] virtual const std::string& keyName() const = 0;
  // What that key may do and see.
  [[nodiscard]] virtual const KeyGrant& grant() const = 0;
  // The client's address: the connection's, or behind a proxy the service trusts, the one that
  // proxy says it forwarded for.
  [[nodiscard]] virtual std::string clientAddress() const = 0;

  // Each request is answered exactly once, by one of these.
  virtual void respond(StringResponse res) = 0;
  // The release's version.json, from the answer made once for it where the request allows.
  virtual void sendManifest(const Release& release) = 0;
  // A blob's bytes (`file`, whose SHA-256 is `digest`), whole or the range asked for, with the
  // conditional requests and caching headers of a file answer: asked again each time at an address
  // that may name other bytes later, kept for good at one named by the content's hash.
  virtual void sendFile(const std::string& file, const std::string& digest,
                        Caching caching = Caching::Revalidate) = 0;
  // Runs `work` on a thread of its own, leaving the network threads free while it waits (a process
  // that starts or stops), then sends what it made.
  virtual void answerLater(std::function<StringResponse(const Request&)> work) = 0;
};

}  // namespace orvo::service
