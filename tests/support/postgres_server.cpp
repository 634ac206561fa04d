/*
 * Drives a database server through the postgres-local script, one command a step, always on the
 * same folder. The constructor starts the server and keeps the URI the script prints; the
 * destructor stops it. In between, restart() does a full cycle, while halt() leaves the server
 * down until resume().
 */
#include "tests/support/postgres_server.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace orvo::test {
namespace {

ProcessResult script(const std::string& command, const std::filesystem::path& dir) {
  return runProcess({.args = {ORVO_SOURCE_DIR "/scripts/postgres-local", command, dir.string()},
                     .timeout = std::chrono::seconds(120)});
}

}  // namespace

PostgresServer::PostgresServer(const std::filesystem::path& dir) : m_dir(dir / "postgres") {
  // The server's user must be able to pass through the folders above its own.
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  auto r = script("start", m_dir);
  if (r.exit_code != 0) throw std::runtime_error("PostgreSQL did not start: " + r.err);
  // Only the first output line is the URI; without a newline, find gives npos and the whole output
  // is taken.
  m_uri = r.out.substr(0, r.out.find('\n'));
  setEnvironment("PGPASSFILE", (m_dir / "pgpass").string());
}

// The exit code is ignored, as an exception leaving a destructor would end the test program.
PostgresServer::~PostgresServer() { script("stop", m_dir); }

void PostgresServer::restart() {
  auto r = script("restart", m_dir);
  if (r.exit_code != 0) throw std::runtime_error("PostgreSQL did not restart: " + r.err);
}

void PostgresServer::halt() {
  auto r = script("halt", m_dir);
  if (r.exit_code != 0) throw std::runtime_error("PostgreSQL did not stop: " + r.err);
}

// The URI is not read again, so it holds only because the port stays the same.
void PostgresServer::resume() {
  auto r = script("resume", m_dir);
  if (r.exit_code != 0) throw std::runtime_error("PostgreSQL did not start again: " + r.err);
}

}  // namespace orvo::test
