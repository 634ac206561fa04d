#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvo::config {

// Seals the API key for the settings file so that it is readable only by the user who wrote it.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;

  // The protected text form, which isProtected recognises. Fails when no key can be had.
  [[nodiscard]] virtual Result<std::string> protect(std::string_view plain) = 0;
  // The plain key back from a protected text; fails for a text sealed by another user or machine.
  [[nodiscard]] virtual Result<std::string> unprotect(std::string_view text) = 0;

  // True when `text` carries the protected form's version mark (a plain key never does).
  [[nodiscard]] static bool isProtected(std::string_view text);
  static constexpr std::string_view kMark = "orvo-protected-v1:";
};

// The protector of this platform: on Windows the per-user data protection; on Linux a per-user
// 256-bit key kept in `key_folder` (created with mode 0600 on first use) sealing with an AEAD.
[[nodiscard]] std::unique_ptr<SecretProtector> makePlatformProtector(
    const std::filesystem::path& key_folder);

// The folder that holds the per-user secret on this platform.
[[nodiscard]] std::filesystem::path userSecretFolder();

}  // namespace orvo::config
