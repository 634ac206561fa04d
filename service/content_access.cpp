/*
 * Makes and checks content tokens that expire. A token carries its expiry in plain text beside an
 * HMAC over the prefix and that expiry, so checking needs only the shared key and the current
 * time, with no record of tokens handed out.
 */
#include "service/content_access.h"

#include <charconv>

#include <sodium.h>

namespace orvo::service {
namespace {

std::string signature(std::string_view key, std::string_view prefix, std::string_view expires) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  const std::string text = std::string(prefix) + "\n" + std::string(expires);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  // Two digits per byte, plus the terminator that sodium_bin2hex writes.
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

}  // namespace

std::string makeContentToken(std::string_view key, std::int64_t expires, std::string_view prefix) {
  const std::string when = std::to_string(expires);
  return when + "-" + signature(key, prefix, when);
}

bool contentTokenValid(std::string_view key, std::string_view token, std::int64_t now, std::string_view prefix) {
  const auto dash = token.find('-');
  // An empty key validates no token, so a caller that leaves content open has to skip this check.
  if (key.empty() || dash == std::string_view::npos) return false;
  const std::string_view when = token.substr(0, dash);
  std::int64_t expires = 0;
  auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), expires);
  // The number must fill the whole text before the dash, so "12x" is refused. A token is still
  // good in the second it expires.
  if (ec != std::errc() || end != when.data() + when.size() || expires < now) return false;
  const std::string expected = signature(key, prefix, when);
  const std::string_view given = token.substr(dash + 1);
  // sodium_memcmp takes the same time wherever the texts differ, but reads the full length of
  // both, so the sizes are compared first.
  return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace orvo::service
