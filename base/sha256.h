#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo {

// An incremental SHA-256 over OpenSSL (which uses the CPU's SHA instructions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the object cannot be updated afterwards.
  [[nodiscard]] std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

[[nodiscard]] std::string sha256Hex(std::string_view data);

// The digest of a file's content, read in large blocks.
[[nodiscard]] Result<std::string> sha256File(const std::filesystem::path& path);

}  // namespace orvo
