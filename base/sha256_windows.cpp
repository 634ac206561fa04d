#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/path_text.h"
#include "base/sha256.h"

namespace orvo {

// One algorithm provider for the process; a hash object per digest.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

namespace {

BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    ::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  return handle;
}

}  // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) {
  ::BCryptCreateHash(provider(), &m_state->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // BCrypt takes at most 4 GiB a call.
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    ::BCryptHashData(m_state->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

void Sha256::finish(unsigned char (&digest)[32]) {
  ::BCryptFinishHash(m_state->hash, digest, sizeof digest, 0);
}

std::FILE* detail::openForReading(const std::filesystem::path& path) {
  // "N": not inherited by the game or the update helper.
  return ::_wfopen(extendedPath(path).c_str(), L"rbN");
}

}  // namespace orvo
