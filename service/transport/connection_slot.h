#pragma once

#include <memory>
#include <string>

#include "service/transport/server_impl.h"

namespace orvo::service {

// One counted connection; it ends when the last session holding it does.
class ConnectionSlot {
 public:
  ConnectionSlot(Server::Impl& server, std::string address)
      : m_server(server), m_address(std::move(address)) {}
  ~ConnectionSlot() { m_server.releaseConnection(m_address); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The client's address, as the per-address counts know it.
  [[nodiscard]] const std::string& address() const { return m_address; }

 private:
  Server::Impl& m_server;
  std::string m_address;
};
using Slot = std::shared_ptr<ConnectionSlot>;

}  // namespace orvo::service
