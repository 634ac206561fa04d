/*
 * Gets API keys through the service's admin tool, and reads logs by polling until two reads in a
 * row agree.
 */
#include "tests/support/service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/path_text.h"
#include "tests/support/temp_dir.h"

namespace orvo::test {

std::string addServiceKey(const std::filesystem::path& data, const std::string& name) {
  std::string key = serviceTool({"keys", "add", "--data", pathText(data), name});
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

std::string settledLog(const std::filesystem::path& log) {
  std::string text = readText(log);
  // A log that keeps growing is returned as it stands after 100 rounds of 30 ms, about three
  // seconds.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string again = readText(log);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

std::string serviceLog(const std::filesystem::path& data) {
  return settledLog(data / "service.log");
}

}  // namespace orvo::test
