/*
 * Seals the API key with libsodium's XChaCha20-Poly1305 under a random key kept in a file in the
 * user's data folder. protect and unprotect both get that key from userKey, which reads the file
 * on each call; only protect lets it create one. A mutex orders the threads that share one
 * protector, while a hard link settles which of several processes provides the key file.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "client/config/secret_protector.h"
#include "base/platform/files.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;
// Authenticated with each sealed value but not stored in it; with a different text here, values
// sealed earlier would no longer open.
constexpr std::string_view kAssociatedData = "orvo-updater-client secret-key";

// The per-user key lives in a file only its owner can read, the way the desktop's own key
// stores keep theirs; the settings file then holds only ciphertext that is useless elsewhere.
class SodiumProtector final : public SecretProtector {
 public:
  explicit SodiumProtector(fs::path folder) : m_folder(std::move(folder)) {}

  // The result is the mark followed by base64 of nonce, ciphertext and tag. A 32-character key
  // gives 24 + 32 + 16 = 72 bytes, hence 96 base64 characters.
  Result<std::string> protect(std::string_view plain) override {
    // Comes first because userKey also runs sodium_init, ahead of the other libsodium calls.
    auto key = userKey(true);
    if (!key) return fail(key.error());
    std::vector<unsigned char> box(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                   crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned char* nonce = box.data();
    // A fresh nonce for each call is essential, as reusing one under the same key would break the
    // cipher.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long sealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &sealed_len,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(kAssociatedData.data()), kAssociatedData.size(),
        nullptr, nonce, key->data());
    std::string b64(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, 97 for the 96 characters above; this drops it.
    b64.resize(std::strlen(b64.c_str()));
    return std::string(kMark) + b64;
  }

  Result<std::string> unprotect(std::string_view text) override {
    if (!isProtected(text)) return fail("not a protected value", ErrorKind::Invalid);
    text.remove_prefix(kMark.size());
    // The mark alone is as damaged as any (and would hand libsodium a null buffer).
    if (text.empty()) return fail("protected value is damaged", ErrorKind::Invalid);
    std::vector<unsigned char> box(text.size());
    size_t box_len = 0;
    // With no end pointer given, leftover characters such as a line break are an error. The
    // minimum of 40 bytes keeps the unsigned subtractions below from wrapping.
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &box_len,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        box_len < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                      crypto_aead_xchacha20poly1305_ietf_ABYTES) {
      return fail("protected value is damaged", ErrorKind::Invalid);
    }
    // Creates nothing here, since a new key could not open an existing value.
    auto key = userKey(false);
    if (!key) return fail(wrap("protected value cannot be opened: ", key.error()));
    const unsigned char* nonce = box.data();
    const std::size_t sealed_len = box_len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string plain(sealed_len - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plain_len = 0;
    // The tag check fails alike for a different key and for altered text.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, sealed_len,
            reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
            kAssociatedData.size(), nonce, key->data()) != 0) {
      return fail("protected value was sealed by another user or machine", ErrorKind::Invalid);
    }
    plain.resize(plain_len);
    return plain;
  }

 private:
  using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

  Result<Key> userKey(bool create) {
    std::lock_guard lock(m_mutex);
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    const fs::path path = m_folder / "secret.key";
    auto existing = platform::readFile(path);
    // Only a missing file leads to a new key; other read errors go back to the caller.
    if (!existing && (!create || !is(existing.error(), ErrorKind::NotFound))) {
      return fail(existing.error());
    }
    if (!existing) {
      std::error_code ec;
      fs::create_directories(m_folder, ec);
      if (ec) return fail("create " + pathText(m_folder) + ": " + ec.message(), ErrorKind::Io);
      ::chmod(m_folder.c_str(), 0700);
      Key fresh;
      randombytes_buf(fresh.data(), fresh.size());
      // Written aside and linked into place, so two launchers starting at once agree on one key.
      const fs::path tmp = pathText(path) + ".new-" + std::to_string(::getpid()) + "-" +
                            std::to_string(randombytes_random());
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return fail("create " + pathText(tmp) + ": " + std::strerror(errno), ErrorKind::Io);
      // A short write counts as failure, and fsync comes before the link so that secret.key does
      // not name unfinished content.
      bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                ::fsync(fd) == 0;
      ::close(fd);
      // A rename would replace a key another launcher had just put there; link fails with EEXIST
      // instead, which counts as success below.
      int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
      // Saved at once, because unlink may change errno.
      int link_errno = errno;
      ::unlink(tmp.c_str());
      if (!ok) return fail("write " + pathText(tmp) + " failed", ErrorKind::Io);
      if (linked != 0 && link_errno != EEXIST) {
        return fail("link " + pathText(path) + ": " + std::strerror(link_errno), ErrorKind::Io);
      }
      // Read back instead of using fresh, so the launcher that lost the race takes the winner's
      // key.
      existing = platform::readFile(path);
      if (!existing) return fail(existing.error());
    }
    // The exact size also keeps the memcpy below within the file's data.
    if (existing->size() != Key().size()) {
      return fail("secret key file " + pathText(path) + " is damaged", ErrorKind::Invalid);
    }
    Key key;
    std::memcpy(key.data(), existing->data(), key.size());
    return key;
  }

  fs::path m_folder;
  std::mutex m_mutex;
};

}  // namespace

std::unique_ptr<SecretProtector> makePlatformProtector(const fs::path& key_folder) {
  return std::make_unique<SodiumProtector>(key_folder);
}

// A relative XDG_DATA_HOME is ignored, as the XDG specification asks.
fs::path userSecretFolder() {
  fs::path base;
  if (auto v = platform::environment("XDG_DATA_HOME"); !v.empty() && v.front() == '/') {
    base = v;
  } else {
    base = fs::path(platform::environment("HOME")) / ".local" / "share";
  }
  return base / "orvo-updater-client";
}

}  // namespace orvo::config
