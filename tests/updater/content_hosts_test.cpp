// Content hosts as caches and mirrors behave: one that ignores ranges answers every request with
// the whole object, which serves a part from the object's start and nothing else.

#include "client/update/content_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "client/net/http_client.h"
#include "tests/support/canned_server.h"

namespace orvo {
namespace {

const std::string kObject = "0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kName(64, 'e');

std::string whole() {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
         std::to_string(kObject.size()) + "\r\n\r\n" + kObject;
}

// The part a request's Range names, as a host that honours ranges sends it.
std::string part(const std::string& request) {
  std::smatch m;
  if (!std::regex_search(request, m, std::regex("Range: bytes=(\\d+)-(\\d+)"))) return whole();
  const std::size_t first = std::stoul(m[1]), last = std::stoul(m[2]);
  return "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Range: bytes " + m[1].str() +
         "-" + m[2].str() + "/" + std::to_string(kObject.size()) +
         "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
         kObject.substr(first, last - first + 1);
}

TEST(ContentHostsTest, AWholeObjectServesAPartFromItsStartOnly) {
  test::CannedServer ignores_ranges([](const std::string&) { return whole(); });
  test::CannedServer honours_ranges([](const std::string& request) { return part(request); });
  struct Case {
    const char* name;
    std::uint64_t first, end;
    std::size_t served_by;
  } cases[] = {
      {"a part from the start", 0, 10, 0},
      {"a part past the start", 10, 20, 1},
      {"the rest of the object", 30, 36, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpClient http;
    ContentHosts hosts(http, {.hosts = {ignores_ranges.url(), honours_ranges.url()}});
    std::string got;
    std::set<std::size_t> served;
    auto r = hosts.fetch(
        kName, kObject.size(), c.first, c.end,
        [&](std::string_view bytes) -> Result<void> {
          got.append(bytes);
          return {};
        },
        {}, served);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(got, kObject.substr(c.first, c.end - c.first));
    EXPECT_EQ(served, std::set<std::size_t>{c.served_by});
  }
}

}  // namespace
}  // namespace orvo
