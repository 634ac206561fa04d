#pragma once

#include <filesystem>
#include <string>

namespace orvo::test {

// A PostgreSQL server of the test's own in a temporary folder, on 127.0.0.1 with a password (run
// as root, as the user "nobody"). While it runs, PGPASSFILE points this process and its children
// at the password.
class PostgresServer {
 public:
  explicit PostgresServer(const std::filesystem::path& dir);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The address of its database "postgres", as the service's --database takes it.
  const std::string& uri() const { return m_uri; }
  // Stops the server and starts it again on the same port, as a database restart does.
  void restart();
  // Stops the server, as an outage does, and starts it again on the same port.
  void halt();
  void resume();

 private:
  std::filesystem::path m_dir;
  std::string m_uri;
};

}  // namespace orvo::test
