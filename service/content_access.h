#pragma once

// Who may fetch release content by its hash (/orvo/content/<sha256>), and where launchers are told
// to fetch it. Content is open by default: its integrity comes from the hashes and the signed
// release information, not from secrecy. An operator who wants only launchers with a valid key to
// draw on the bandwidth turns tokens on: the service then hands each launcher, with the content
// list of its release, a token that expires soon, and a cache at the edge checks it with the key
// it shares with the service, leaving the token out of what it caches under.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::service {

inline constexpr std::string_view kContentPrefix = "/orvo/content/";
// The query key that carries a token.
inline constexpr std::string_view kContentTokenKey = "token";

struct ContentAccess {
  // Whether launchers are told to fetch by hash at all (the content list route); without it they
  // fetch by path, as before.
  bool offered = true;
  // Content hosts launchers try in order before this service (each serves /orvo/content/).
  std::vector<std::string> hosts;
  // The key shared with the edge; empty: content is open to anyone.
  std::string token_key;
  std::chrono::seconds token_lifetime{3600};
};

// "<expires>-<hex HMAC-SHA256 of "<prefix>\n<expires>">", valid for every path below the
// prefix until `expires` (seconds since 1970, UTC).
[[nodiscard]] std::string makeContentToken(std::string_view key, std::int64_t expires,
                                           std::string_view prefix = kContentPrefix);
// Whether `token` is one made with `key` for `prefix` and has not expired at `now`.
[[nodiscard]] bool contentTokenValid(std::string_view key, std::string_view token, std::int64_t now,
                                     std::string_view prefix = kContentPrefix);

}  // namespace orvo::service
