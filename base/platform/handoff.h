#pragma once

// Starting the update helper: detached from the launcher, which exits right after.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvo::platform {

// The environment variable in which the update helper names its own temporary folder for the
// launcher it starts, which removes what the helper could not.
inline constexpr const char* kUpdateLeftoverVariable = "ORVO_UPDATE_LEFTOVER";

// Starts `helper` with the two arguments and does not wait for it. On Windows through "cmd /c
// start"; elsewhere directly, in a session of its own, with no shell in between.
[[nodiscard]] Result<void> startHelper(const std::filesystem::path& helper,
                                       const std::string& directory_argument,
                                       const std::string& process_id);

// A program started detached, which its starter may watch until it ends, and outlive.
class StartedProgram {
 public:
  StartedProgram(std::intptr_t handle, std::int64_t id) : m_handle(handle), m_id(id) {}
  StartedProgram(StartedProgram&& other) noexcept
      : m_handle(std::exchange(other.m_handle, -1)), m_id(other.m_id), m_ended(other.m_ended) {}
  StartedProgram& operator=(StartedProgram&&) = delete;
  ~StartedProgram();
  // False once the program has ended.
  [[nodiscard]] bool running();

 private:
  std::intptr_t m_handle = -1;  // the process on Windows; unused elsewhere
  std::int64_t m_id = 0;
  bool m_ended = false;
};

// Starts a program detached, with arguments and this process's environment plus `env` (name,
// value), and does not wait for it (used by the helper to start the launcher again).
[[nodiscard]] Result<StartedProgram> startDetached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env = {});

// The standard Windows quoting of one argument, the inverse of the usual parsing: quoted when
// it holds a space or a tab (or is empty), an inner quote written as \" and backslashes before
// a quote, or before the closing quote, doubled.
[[nodiscard]] std::string quoteWindowsArgument(const std::string& arg);

// The command line for "cmd": the quoted arguments joined by spaces, then every character cmd
// reads as its own (& | < > ^ ( ) !) outside what cmd sees as quotes escaped with ^.
[[nodiscard]] std::string cmdCommandLine(const std::vector<std::string>& args);

// The three arguments of the hand-off after "/c start": an empty window title (start reads a
// first quoted argument as one), the helper, and the two arguments the helper receives.
[[nodiscard]] std::vector<std::string> handoffArguments(const std::string& helper,
                                                        const std::string& directory_argument,
                                                        const std::string& process_id);

}  // namespace orvo::platform
