/*
 * Makes, loads, stores and uses Ed25519 keys through libsodium, with hex text at the edges and raw
 * bytes inside. A signing key comes from generate or load, and both initialise libsodium before
 * they hand one out, which sign relies on. The secret is wiped wherever a SigningKey is moved from
 * or destroyed. Loading and saving go through the same JSON object as a public key, with the seed
 * added under "keyval".
 */
#include "base/tuf/keys.h"

#include <sodium.h>

#include "base/json_read.h"
#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/sha256.h"

namespace orvo::tuf {
namespace {

// sodium_bin2hex ends its output with a NUL, so the buffer has one character more than the digits
// and loses it again: 32 bytes take 65 characters and return 64.
std::string toHex(const unsigned char* bytes, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// Only an exact length passes, 64 digits for a 32-byte key. The null ignore list means that
// separators such as colons or spaces are refused, not skipped.
bool fromHex(std::string_view hex, unsigned char* out, std::size_t size) {
  std::size_t len = 0;
  return hex.size() == size * 2 &&
         sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &len, nullptr) == 0 && len == size;
}

}  // namespace

nlohmann::json PublicKey::toJson() const {
  return {{"keytype", keytype}, {"scheme", scheme}, {"keyval", {{"public", public_hex}}}};
}

Result<PublicKey> PublicKey::fromJson(const nlohmann::json& j) {
  // Each member is checked before it is indexed, because operator[] on a const json must not be
  // given a missing key. Further members are ignored, which lets load pass a private key object
  // through here.
  if (!j.is_object() || !j.contains("keytype") || !j["keytype"].is_string() || !j.contains("scheme") ||
      !j["scheme"].is_string() || !j.contains("keyval") || !j["keyval"].is_object() ||
      !j["keyval"].contains("public") || !j["keyval"]["public"].is_string()) {
    return fail("a key is not a keytype, scheme and public key", ErrorKind::Invalid);
  }
  return PublicKey{j["keytype"], j["scheme"], j["keyval"]["public"]};
}

// dump() writes sorted keys without white space, so the id depends only on the three strings. The
// hex is hashed as text: the same key in upper case has another id.
std::string PublicKey::id() const { return sha256Hex(toJson().dump()); }

bool PublicKey::verifies(std::string_view bytes, std::string_view signature_hex) const {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (keytype != "ed25519" || scheme != "ed25519" || sodium_init() < 0) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  if (!fromHex(public_hex, pk, sizeof pk) || !fromHex(signature_hex, sig, sizeof sig)) return false;
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                     pk) == 0;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : m_secret(other.m_secret), m_public(std::move(other.m_public)) {
  // Moving a std::array copies its bytes, so the source still holds the secret until it is wiped
  // here.
  sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  m_secret = other.m_secret;
  m_public = std::move(other.m_public);
  sodium_memzero(other.m_secret.data(), other.m_secret.size());
  return *this;
}

SigningKey::~SigningKey() { sodium_memzero(m_secret.data(), m_secret.size()); }

Result<SigningKey> SigningKey::generate() {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  SigningKey key;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, key.m_secret.data());
  key.m_public.public_hex = toHex(pk, sizeof pk);
  return key;
}

Result<SigningKey> SigningKey::load(const std::filesystem::path& file) {
  auto text = platform::readFile(file);
  if (!text) return fail(wrap("cannot read the key " + pathText(file) + ": ", text.error()));
  const auto damaged = [&] { return Error("the key file " + pathText(file) + " is not an ed25519 private key", ErrorKind::Invalid); };
  // Text that does not parse becomes a null json, which fromJson refuses, so it ends in the same
  // error as a key of the wrong shape.
  auto j = readJson(*text, {.depth = 8, .members = 64, .values = 256}).value_or(nlohmann::json());
  sodium_memzero(text->data(), text->size());
  auto pub = PublicKey::fromJson(j);
  // The order matters: once fromJson has succeeded, "keyval" is known to be an object and can be
  // indexed.
  if (!pub || pub->keytype != "ed25519" || !j["keyval"].contains("private") || !j["keyval"]["private"].is_string() ||
      sodium_init() < 0) {
    return fail(damaged());
  }
  SigningKey key;
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::string private_hex = j["keyval"]["private"];
  const bool read = fromHex(private_hex, seed, sizeof seed);
  sodium_memzero(private_hex.data(), private_hex.size());
  if (!read) return fail(damaged());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, key.m_secret.data(), seed);
  sodium_memzero(seed, sizeof seed);
  key.m_public.public_hex = toHex(pk, sizeof pk);
  // The public key is derived anew from the seed and must equal the stored one, so a file whose
  // halves do not belong together is refused.
  if (key.m_public.public_hex != pub->public_hex) return fail(damaged());
  return key;
}

Result<void> SigningKey::save(const std::filesystem::path& file) const {
  nlohmann::json j = m_public.toJson();
  // The secret starts with the seed, and the public half after it can be derived again, so 32 of
  // the 64 bytes are enough.
  j["keyval"]["private"] = toHex(m_secret.data(), crypto_sign_SEEDBYTES);
  std::string text = j.dump(2) + "\n";
  auto written = platform::createFileExclusive(file, text, 0600);
  // The text is wiped before the result is looked at, so a failed write clears it too.
  sodium_memzero(text.data(), text.size());
  // get_ref gives the string inside j itself; a copy would leave the original unwiped.
  std::string& secret = j["keyval"]["private"].get_ref<std::string&>();
  sodium_memzero(secret.data(), secret.size());
  if (!written) return fail(wrap("cannot write the key " + pathText(file) + ": ", written.error()));
  return {};
}

std::string SigningKey::sign(std::string_view bytes) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       m_secret.data());
  return toHex(sig, sizeof sig);
}

}  // namespace orvo::tuf
