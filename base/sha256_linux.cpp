/*
 * Feeds data through an OpenSSL digest context held in State, from constructor through update to
 * finish, and opens files for hashing.
 */
#include <openssl/evp.h>

#include "base/sha256.h"

namespace orvo {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
  EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(m_state->ctx, data.data(), data.size());
}

void Sha256::finish(unsigned char (&digest)[32]) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(m_state->ctx, digest, &len);
}

std::FILE* detail::openForReading(const std::filesystem::path& path) {
  // The "e" sets close-on-exec as the file opens, leaving no gap for another thread's fork.
  return std::fopen(path.c_str(), "rbe");
}

}  // namespace orvo
