#pragma once

// Writes one installed file so that it is never seen half written: the bytes go to a temporary
// file beside the destination, which replaces the destination in one rename once complete.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace orvo::platform {

class FileWriter {
 public:
  // Creates the destination's parent folders (0755) and the temporary file.
  [[nodiscard]] static Result<FileWriter> create(const std::filesystem::path& destination);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();  // removes the temporary file unless committed

  [[nodiscard]] Result<void> write(std::string_view chunk);
  // Gives the file `mode` (the nine permission bits only), flushes it and moves it over the
  // destination, replacing a read-only file there too. A failure of the mode change has
  // ErrorKind::Invalid, so the caller can tell it from a failed write.
  [[nodiscard]] Result<void> commit(std::uint32_t mode);
  // Removes the temporary file now.
  void abort();

  // True for the names of temporary files this class makes; a later update removes those an
  // interrupted one left behind.
  [[nodiscard]] static bool isLeftover(const std::filesystem::path& name);

 private:
  FileWriter(std::filesystem::path destination, std::filesystem::path temp, intptr_t handle)
      : m_destination(std::move(destination)), m_temp(std::move(temp)), m_handle(handle) {}

  std::filesystem::path m_destination;
  std::filesystem::path m_temp;
  intptr_t m_handle = -1;
};

}  // namespace orvo::platform
