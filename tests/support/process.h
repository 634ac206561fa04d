#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvo::test {

struct ProcessResult {
  int exit_code = -1;  // the status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;  // args[0] is the program
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::vector<std::string> unset_env;
  std::chrono::seconds timeout{60};
};

// Runs a program to its end, capturing both streams; killed after the timeout.
ProcessResult runProcess(const RunOptions& options);

}  // namespace orvo::test
