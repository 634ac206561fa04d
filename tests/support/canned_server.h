#pragma once

// A loopback HTTP peer that answers with whatever the test scripts: for the answers the real
// service never gives (a 200 that is not a manifest, redirects, a stalled or cut-off body).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::test {

class CannedServer {
 public:
  // Put in front of an answer to keep the connection open, silent, once it is sent.
  static constexpr std::string_view kHold = "\x01hold\x01";
  // Put in front of an answer to read the connection's next request once it is sent.
  static constexpr std::string_view kKeepAlive = "\x01keep\x01";

  // `respond` gets the raw request head and returns the raw bytes to send (status line, headers,
  // body); an empty answer keeps the connection open without a word until the server stops.
  explicit CannedServer(std::function<std::string(const std::string& request)> respond,
                        const char* address = "127.0.0.1");
  ~CannedServer();

  std::string url() const;
  std::vector<std::string> requests();
  // How many connections it took.
  int connections() const { return m_connections; }

 private:
  void serve();

  struct Sockets;

  int m_port = 0;
  std::string m_address;
  std::function<std::string(const std::string&)> m_respond;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::unique_ptr<Sockets> m_sockets;
  std::thread m_thread;
};

}  // namespace orvo::test
