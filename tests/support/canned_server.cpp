#include "tests/support/canned_server.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo::test {

CannedServer::CannedServer(std::function<std::string(const std::string&)> respond, const char* address)
    : m_address(address), m_respond(std::move(respond)) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  m_stop = true;
  ::shutdown(m_fd, SHUT_RDWR);
  m_thread.join();
  ::close(m_fd);
  for (int fd : m_open) ::close(fd);
}

std::string CannedServer::url() const { return "http://" + m_address + ":" + std::to_string(m_port); }

std::vector<std::string> CannedServer::requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void CannedServer::serve() {
  while (!m_stop) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(request);
    }
    std::string answer = m_respond(request);
    const bool hold = answer.starts_with(kHold);
    if (hold) answer.erase(0, kHold.size());
    if (answer.empty()) {
      m_open.push_back(client);  // say nothing, keep it open
      continue;
    }
    for (std::size_t off = 0; off < answer.size();) {
      ssize_t n = ::write(client, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (hold) {
      m_open.push_back(client);
      continue;
    }
    ::close(client);
  }
}

}  // namespace orvo::test
