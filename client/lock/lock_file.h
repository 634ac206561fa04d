#pragma once

// The single-instance lock file beside the executable: "pid,unix-seconds" of the launcher that
// runs. Only the start-up task, the shut-down hook and the self-update touch it.

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace orvo::lock {

struct Signature {
  std::int64_t pid = 0;
  std::int64_t seconds = 0;  // since 1970-01-01 UTC
};

// Parses the file's text: white space around it is allowed; inside, exactly two comma-separated
// decimal whole numbers. Fails with "invalid lockfile format" or the number parse's error.
[[nodiscard]] Result<Signature> parseSignature(std::string_view text);

class LockFile {
 public:
  explicit LockFile(std::filesystem::path path) : m_path(std::move(path)) {}

  const std::filesystem::path& path() const { return m_path; }

  // Writes this process's signature unless a file is there ("lock file already exists"); the
  // test and the creation are one step. Failures are logged and returned.
  [[nodiscard]] Result<void> Lock();

  // Removes the file; a failure (a missing file included) is logged and returned.
  [[nodiscard]] Result<void> Unlock();

  // True when the recorded process, other than this one, still runs and the system has not
  // restarted since the file was written. Fails, without logging, when the file cannot be read or parsed.
  [[nodiscard]] Result<bool> IsAnotherInstanceRunning();

  [[nodiscard]] Result<Signature> readFileSignature();

 private:
  std::filesystem::path m_path;
};

}  // namespace orvo::lock
