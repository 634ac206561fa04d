// Under Wine the Linux update service cannot be started and watched from here: a runner on the
// Linux side does it (tests/support/service_runner.mjs, named by ORVO_TEST_SERVICE_RUNNER), and
// paths cross over in their Linux form.
#include <windows.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include <utility>  // before Asio, whose coroutine header forgets it

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/platform/text_windows.h"
#include "tests/support/service_process.h"

namespace orvo::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Wine's own call for the Linux name of a Windows path.
std::string unixPath(const std::string& windows_path) {
  using Fn = char*(__cdecl*)(const wchar_t*);
  // Looked up once and kept. It is null on real Windows, which has no such function.
  static const Fn to_unix = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) throw std::runtime_error("these tests need Wine to reach the update service");
  char* name = to_unix(platform::toWide(windows_path).c_str());
  if (name == nullptr) throw std::runtime_error("no Linux name for " + windows_path);
  // Copied before the buffer goes back to the process heap, where Wine allocated it for the
  // caller.
  std::string out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// Arguments that are Windows paths ("C:\..."), in their Linux form.
std::vector<std::string> crossArguments(const std::vector<std::string>& args) {
  static const std::regex windows_path(R"(^[A-Za-z]:[\\/].*)");
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(std::regex_match(a, windows_path) ? unixPath(a) : a);
  return out;
}

// Posts a JSON request to the runner over a new connection and returns its JSON answer. Throws
// when the variable is unset or has no usable address, when the connection fails, and when the
// status is not 200, so callers only check what the answer itself reports.
nlohmann::json callRunner(const std::string& route, const nlohmann::json& request) {
  const char* runner = std::getenv("ORVO_TEST_SERVICE_RUNNER");
  if (runner == nullptr) throw std::runtime_error("ORVO_TEST_SERVICE_RUNNER is not set");
  std::smatch m;
  const std::string address = runner;
  // A search rather than a full match, so a slash or path after the port does no harm. The host
  // must be a numeric address: make_address resolves no names, and "localhost" does not match.
  if (!std::regex_search(address, m, std::regex(R"(http://([0-9.]+):([0-9]+))"))) {
    throw std::runtime_error("bad ORVO_TEST_SERVICE_RUNNER: " + address);
  }
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoi(m[2]))));
  const std::string body = request.dump();
  // HTTP/1.0 has the server close the connection after its answer and send no chunked body, so
  // reading to the end of the stream yields the whole payload.
  const std::string head = "POST " + route + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  asio::write(socket, asio::buffer(head + body));
  std::string answer;
  boost::system::error_code ec;
  // The closing of the connection arrives in ec as end of file instead of as an exception. An
  // answer cut short is noticed below, by the missing blank line or by the JSON parser.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("the service runner did not answer");
  // The 4 skips the "\r\n\r\n" between headers and body.
  const std::string payload = answer.substr(split + 4);
  if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error("service runner: " + payload);
  return nlohmann::json::parse(payload);
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& data, std::vector<std::string> extra,
                               std::vector<std::string> env) {
  std::filesystem::create_directories(data);
  std::vector<std::string> args = {"--data", pathText(data), "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Arguments and the log path cross over in Linux form; the env entries go as they are, so a path
  // in one must already suit the service.
  const auto started = callRunner("/serve", {{"args", crossArguments(args)},
                                             {"env", env},
                                             {"log", unixPath(pathText(data / "service.log"))}});
  // This number comes from the runner and is what "/stop" takes; it is no Windows process number.
  m_pid = started.at("id").get<int>();
  m_url = started.at("url").get<std::string>();
}

ServiceProcess::~ServiceProcess() {
  // An exception that leaves a destructor ends the whole test program, so a runner that is gone or
  // refuses must not let one out.
  try {
    callRunner("/stop", {{"id", m_pid}});
  } catch (const std::exception&) {
    // the runner ends every service it started when the test program's run ends
  }
}

// The service is no process of this side, so its memory cannot be read here; -1 is also what the
// Linux version gives for a missing value.
long ServiceProcess::peakRssKiB() const { return -1; }
long ServiceProcess::rssKiB() const { return -1; }

std::string serviceTool(const std::vector<std::string>& args) {
  const auto r = callRunner("/run", {{"args", crossArguments(args)}});
  // A failure is recorded with the tool's error text, and the test goes on with the output.
  EXPECT_EQ(r.at("code").get<int>(), 0) << r.at("err").get<std::string>();
  return r.at("out").get<std::string>();
}

TestCertificates makeTestCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto r = callRunner("/certs", {{"dir", unixPath(pathText(dir))}});
  if (r.at("code").get<int>() != 0) throw std::runtime_error("openssl failed: " + r.at("err").get<std::string>());
  // The files are named by their Windows paths again, for this process to open.
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

void makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  const std::string text = pathText(target);
  // A drive letter marks an absolute target, which is converted whole. A relative one such as
  // "..\v2" only has its slashes turned, to "../v2": converting it would tie it to a fixed place
  // instead of the link's folder.
  const bool absolute = text.size() >= 2 && text[1] == ':';
  std::string relative = text;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const auto r = callRunner("/link", {{"target", absolute ? unixPath(text) : relative}, {"link", unixPath(pathText(link))}});
  if (r.at("code").get<int>() != 0) throw std::runtime_error("cannot make a link: " + r.at("err").get<std::string>());
}

bool refuseWrites(const std::filesystem::path& folder, bool on) {
  const auto r = callRunner("/immutable", {{"path", unixPath(pathText(folder))}, {"on", on}});
  // Only a refusal by the file system comes back as false; a runner that cannot be reached still
  // throws.
  return r.at("code").get<int>() == 0;
}

}  // namespace orvo::test
