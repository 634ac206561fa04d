#pragma once

// A started program with its standard output and standard error on pipes, its standard input on
// the null device. The program is started directly: no shell reads its name.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace orvo::platform {

enum class Stream { Out, Err };

struct ExitStatus {
  bool exited = false;  // ended by itself (else by a signal)
  long code = 0;        // exit code, or the signal number
};

// Whether this process runs with an administrator's rights that a normal start of the same user
// would not have (Windows' "Run as administrator"). Linux has no such split a start crosses.
[[nodiscard]] bool runningElevated();

// The processors this process may run on (its affinity on Linux, its processor group's share on
// Windows), at least 1: a launcher confined to two cores of fifteen runs two threads of work, not
// fifteen fighting over two.
[[nodiscard]] unsigned usableCores();

// The step of a start that failed, for callers that report each one under its own text.
enum class SpawnStep { StdoutPipe, StderrPipe, Start };

class ChildProcess {
 public:
  // Starts `executable` with no arguments in `working_dir`. Handles are not inherited beyond the
  // three standard ones. On failure, `failed_step` (when given) tells which step failed.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(
      const std::filesystem::path& executable, const std::filesystem::path& working_dir,
      SpawnStep* failed_step = nullptr);
  virtual ~ChildProcess() = default;

  // Reads what is there of a stream: 0 bytes at its end or once cut off. Blocks until something
  // arrives. Thread-safe for different streams.
  [[nodiscard]] virtual Result<std::size_t> read(Stream stream, char* buffer, std::size_t size) = 0;
  // Waits for the program to end.
  [[nodiscard]] virtual Result<ExitStatus> wait() = 0;
  // Makes every pending and later read return its end, for streams that a process started by the
  // program keeps open after the program itself has ended.
  virtual void cutOffStreams() = 0;
  // Closes the read ends of the pipes.
  virtual void closeStreams() = 0;
};

// The name of a signal as a program's end reports it ("killed", "segmentation fault").
[[nodiscard]] std::string signalName(long signal);

}  // namespace orvo::platform
