#pragma once

// The scale-out example (deploy/scale-out: PostgreSQL, two service instances, HAProxy and the
// cache) started for one test and stopped when the test ends. Tests that use it define
// ORVO_SCALE_OUT and ORVO_SERVICE_EXE.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvo::test {

class ScaleOut {
 public:
  explicit ScaleOut(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  ~ScaleOut() {
    if (m_up) runProcess({.args = {ORVO_SCALE_OUT, "down", pathText(m_dir)}});
  }
  ScaleOut(const ScaleOut&) = delete;
  ScaleOut& operator=(const ScaleOut&) = delete;

  // Brings it up with `options` of "up"; the tools the test runs then reach its database.
  ::testing::AssertionResult up(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {ORVO_SCALE_OUT, "up", pathText(m_dir)};
    args.insert(args.end(), options.begin(), options.end());
    auto r = runProcess({.args = args,
                         .env = {{"ORVO_SERVICE_EXE", ORVO_SERVICE_EXE}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                         .timeout = std::chrono::seconds(120)});
    m_up = true;  // whatever it started, "down" stops
    if (r.exit_code != 0) return ::testing::AssertionFailure() << r.err;
    setEnvironment("PGPASSFILE", pathText(m_dir / "postgres" / "pgpass"));
    return ::testing::AssertionSuccess();
  }

  // The first line of one of the files it writes (url, key, database, cache-url, ...).
  [[nodiscard]] std::string line(const char* file) const {
    std::string t = readText(m_dir / file);
    return t.substr(0, t.find('\n'));
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
  bool m_up = false;
};

}  // namespace orvo::test
