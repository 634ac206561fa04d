/*
 * Adds a key through the service's admin tool and strips the line ending, so that the bare key can
 * be compared or sent.
 */
#include "tests/support/service_process.h"

#include <gtest/gtest.h>

#include "base/path_text.h"

namespace orvo::test {

std::string addServiceKey(const std::filesystem::path& data, const std::string& name) {
  std::string key = serviceTool({"keys", "add", "--data", pathText(data), name});
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

}  // namespace orvo::test
