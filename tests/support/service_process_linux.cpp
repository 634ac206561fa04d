/*
 * Starts the update service as a child process on Linux and learns from the first lines of its
 * standard output which address it took, so a constructed object has a service whose port is
 * bound. Standard error goes to the log file, whose text explains a failed start. The admin tool
 * runs the same executable to its end through runProcess.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/path_text.h"
#include "tests/support/process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvo::test {

const char* serviceExe() {
  const char* copy = std::getenv("ORVO_TEST_SERVICE_EXE");
  // A variable set to the empty string counts as unset.
  return copy && *copy ? copy : ORVO_SERVICE_EXE;
}

ServiceProcess::ServiceProcess(const std::filesystem::path& data, std::vector<std::string> extra,
                               std::vector<std::string> env) {
  std::filesystem::create_directories(data);
  std::vector<std::string> args = {serviceExe(),   "serve",    "--data",
                                   pathText(data), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close on exec; the service keeps only the copy dup2 puts on descriptor 1. With the
  // parent's write end closed too, a service that exits early gives end of file, not a hang.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string log = pathText(data / "service.log");
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
      // Names are compared with their '=': "TZ=UTC" gives "TZ=", which replaces "TZ=Europe/Berlin"
      // but not "TZDIR=/x".
      return entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  // Started the way a shell starts it: with SIGPIPE at its default, whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  int rc = posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the service");
  // The first line names the address; it comes once the port is bound. The metrics address, when
  // asked for, comes next.
  auto readLine = [&] {
    // Read byte by byte, so that nothing after the line feed is taken from the next call's line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string line = readLine();
  // Without the option no second line is promised, and waiting for one could block. It is found
  // only as an argument of its own, not as "--metrics-listen=ADDRESS".
  const bool metrics = std::find(args.begin(), args.end(), "--metrics-listen") != args.end();
  const std::string metrics_line = metrics ? readLine() : std::string();
  ::close(out[0]);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    throw std::runtime_error("service did not start: " + line + "\n" + readText(log));
  }
  m_url = line.substr(prefix.size());
  if (metrics_line.starts_with("metrics on ")) m_metrics_url = metrics_line.substr(11);
}

ServiceProcess::~ServiceProcess() {
  // A pid of -1 would make kill signal every process this user may signal. Waiting reaps the
  // child, so its log is complete afterwards.
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
}

static long statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   5120 kB" stol skips the blanks after the colon and stops before " kB", giving
    // 5120.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  // Reached when the process is gone, or is a zombie, whose status has no memory fields.
  return -1;
}

long ServiceProcess::peakRssKiB() const { return statusField(m_pid, "VmHWM"); }
long ServiceProcess::rssKiB() const { return statusField(m_pid, "VmRSS"); }

std::string serviceTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {serviceExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess({.args = argv, .timeout = std::chrono::seconds(600)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TestCertificates makeTestCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = pathText(dir);
  // The path stands in single quotes, so it must hold no apostrophe. The address goes into
  // subjectAltName, where TLS clients look for it.
  const std::string script =
      "set -e; cd '" + d + "';"
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Orvo Test CA' "
      "  -keyout ca.key -out ca.pem 2>/dev/null;"
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
      "  -out server.csr 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "  -extfile ext.cnf -out server.pem 2>/dev/null;";
  auto r = runProcess({.args = {"/bin/sh", "-c", script}});
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  return c;
}

void makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
}

}  // namespace orvo::test
