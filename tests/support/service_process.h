#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvo::test {

// The real update service, started as its own process on a free loopback port.
class ServiceProcess {
 public:
  // `extra` are further options of "serve"; the service's log goes to <data>/service.log.
  ServiceProcess(const std::filesystem::path& data, std::vector<std::string> extra = {},
                 std::vector<std::string> env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& url() const { return m_url; }  // "http://127.0.0.1:PORT"
  // With --metrics-listen: its address; else empty.
  const std::string& metricsUrl() const { return m_metrics_url; }
  int pid() const { return m_pid; }
  // Peak resident memory so far, from /proc, in KiB.
  long peakRssKiB() const;
  long rssKiB() const;

 private:
  int m_pid = -1;
  std::string m_url;
  std::string m_metrics_url;
};

// A service's log once it has settled: a service thread writes the log lines of a burst of
// requests together once it has nothing else ready, a moment after the last answer may have left.
[[nodiscard]] std::string settledLog(const std::filesystem::path& log);
// The same of the log of the service ServiceProcess runs on `data` (<data>/service.log).
[[nodiscard]] std::string serviceLog(const std::filesystem::path& data);

// The service's executable: the build's, or the copy ORVO_TEST_SERVICE_EXE names (for a test run
// as another user, who may not reach into the build folder).
[[nodiscard]] const char* serviceExe();

// Runs the service's admin tool and returns its standard output; fails the test on a non-zero
// exit.
std::string serviceTool(const std::vector<std::string>& args);

// Adds an API key named `name` to the service's data folder and returns it.
std::string addServiceKey(const std::filesystem::path& data, const std::string& name);

// A private certificate authority and a certificate for 127.0.0.1 and localhost signed by it.
struct TestCertificates {
  std::filesystem::path ca, cert, key;
};
TestCertificates makeTestCertificates(const std::filesystem::path& dir);

// A symbolic link at `link` to the folder `target` (absolute, or relative to the link's folder).
// Under Wine it is made on the Linux side: Wine shows a Unix link to its programs as a Windows
// link, but cannot make one itself.
void makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

#ifdef _WIN32
// Makes a folder that no program may write into, an administrator's included, as Controlled
// Folder Access does (under Wine: immutable on the Linux side); `on` false undoes it. False where
// the file system cannot.
bool refuseWrites(const std::filesystem::path& folder, bool on);
#endif

}  // namespace orvo::test
