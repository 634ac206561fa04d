#pragma once

// Ed25519 keys as The Update Framework names them: a public key is {"keytype": "ed25519",
// "scheme": "ed25519", "keyval": {"public": hex}}, known by its key id (the SHA-256 of that
// object's canonical JSON). A private key file holds the same object with "private" (the 32-byte
// seed, hex) beside "public", so other TUF tools can read it too.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvo::tuf {

struct PublicKey {
  std::string keytype = "ed25519";
  std::string scheme = "ed25519";
  std::string public_hex;  // 32 bytes

  [[nodiscard]] nlohmann::json toJson() const;
  // Any key type reads; only ed25519 keys can verify (others never count towards a threshold).
  [[nodiscard]] static Result<PublicKey> fromJson(const nlohmann::json& j);
  [[nodiscard]] std::string id() const;
  // True when `signature_hex` is this key's signature of `bytes`.
  [[nodiscard]] bool verifies(std::string_view bytes, std::string_view signature_hex) const;
};

class SigningKey {
 public:
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  [[nodiscard]] static Result<SigningKey> generate();
  // Errors name the file; a damaged key is ErrorKind::Invalid.
  [[nodiscard]] static Result<SigningKey> load(const std::filesystem::path& file);
  // Writes a new file readable by its owner alone; an existing file is never replaced.
  [[nodiscard]] Result<void> save(const std::filesystem::path& file) const;

  [[nodiscard]] const PublicKey& publicKey() const { return m_public; }
  [[nodiscard]] std::string id() const { return m_public.id(); }
  // The signature of `bytes`, 128 hex digits.
  [[nodiscard]] std::string sign(std::string_view bytes) const;

 private:
  SigningKey() = default;
  std::array<unsigned char, 64> m_secret{};  // libsodium's form: seed then public key
  PublicKey m_public;
};

}  // namespace orvo::tuf
