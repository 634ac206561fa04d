#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo {

// An incremental SHA-256: OpenSSL on Linux, the Windows crypto API (BCrypt) on Windows; both use
// the CPU's SHA instructions where present.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the object cannot be updated afterwards.
  [[nodiscard]] std::string hexDigest();
  // The same as its 32 bytes.
  [[nodiscard]] std::array<unsigned char, 32> digest();

 private:
  // The 32 digest bytes; the platform's part.
  void finish(unsigned char (&digest)[32]);

  struct State;
  std::unique_ptr<State> m_state;
};

[[nodiscard]] std::string sha256Hex(std::string_view data);
// Whether `text` is a SHA-256 as we write them: 64 lower-case hex digits.
[[nodiscard]] bool isSha256Hex(std::string_view text);
// A digest's 32 bytes as 64 lower-case hex digits.
[[nodiscard]] std::string digestHex(const std::array<unsigned char, 32>& digest);

// The digest of a file's content, read in large blocks.
[[nodiscard]] Result<std::string> sha256File(const std::filesystem::path& path);

namespace detail {
// Opens a file for binary reading, not inherited by child processes; null with errno set.
[[nodiscard]] std::FILE* openForReading(const std::filesystem::path& path);
}  // namespace detail

}  // namespace orvo
