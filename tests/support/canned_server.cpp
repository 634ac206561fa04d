/*
 * Plays scripted answers to HTTP clients from one background thread, which takes connections one
 * after another. The constructor listens before it starts that thread, so a client may connect as
 * soon as it returns. serve() records each request head under the mutex, asks the callback for an
 * answer and sends it; markers in front of the answer decide whether the connection is closed,
 * read again or parked until destruction.
 */
#include "tests/support/canned_server.h"

#include <utility>  // before Asio, whose coroutine header forgets it

#include <boost/asio.hpp>

namespace orvo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CannedServer::Sockets {
  asio::io_context io;
  // Declared after io, so that it is destroyed before the context it refers to.
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> open;  // held open, silent, until the server stops
};

CannedServer::CannedServer(std::function<std::string(const std::string&)> respond, const char* address)
    : m_address(address), m_respond(std::move(respond)), m_sockets(std::make_unique<Sockets>()) {
  // Port 0 lets the system pick a free port, which is read back below for url().
  const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  m_sockets->acceptor.open(endpoint.protocol());
  m_sockets->acceptor.bind(endpoint);
  m_sockets->acceptor.listen(16);
  // Polled, so that the destructor can stop the loop without closing a socket under a blocked call.
  m_sockets->acceptor.non_blocking(true);
  m_port = m_sockets->acceptor.local_endpoint().port();
  m_thread = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  m_stop = true;
  m_thread.join();
}

std::string CannedServer::url() const { return "http://" + m_address + ":" + std::to_string(m_port); }

std::vector<std::string> CannedServer::requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void CannedServer::serve() {
  while (!m_stop) {
    boost::system::error_code ec;
    tcp::socket client = m_sockets->acceptor.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) continue;
    ++m_connections;
    client.non_blocking(false, ec);
    std::string received;
    bool keep = true;
    for (bool first = true; keep; first = false) {
      char buf[4096];
      while (received.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        received.append(buf, n);
      }
      const auto end = received.find("\r\n\r\n");
      // Only later rounds end here: a first round without a byte is still recorded and answered,
      // as an empty request.
      if (!first && end == std::string::npos && received.empty())
        break;  // a kept connection closed
      // With "GET / HTTP/1.1\r\n\r\nGET" received, end is 14: the first 18 bytes are the request
      // and "GET" stays for the next round.
      const std::string request =
          received.substr(0, end == std::string::npos ? received.size() : end + 4);
      received.erase(0, request.size());
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
      }
      std::string answer = m_respond(request);
      // The hold marker is looked for first, so an answer carrying both must begin with it.
      const bool hold = answer.starts_with(kHold);
      if (hold) answer.erase(0, kHold.size());
      keep = answer.starts_with(kKeepAlive);
      if (keep) answer.erase(0, kKeepAlive.size());
      if (!answer.empty()) asio::write(client, asio::buffer(answer), ec);
      if (hold || answer.empty()) {
        m_sockets->open.push_back(std::move(client));
        break;
      }
    }
    // A client moved into the open list is no longer open here, and its connection must stay up.
    if (!client.is_open()) continue;
    client.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace orvo::test
