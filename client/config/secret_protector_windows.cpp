/*
 * Seals short secrets through the Windows data protection API, which manages the keys itself, so
 * no key file is kept here. Sealing encrypts, encodes the result as base64 and puts the version
 * mark in front; opening strips the mark, decodes and decrypts. Buffers the API hands back are
 * copied into strings and then released with LocalFree.
 */
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <vector>

#include "client/config/secret_protector.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;

std::string toBase64(const BYTE* data, DWORD size) {
  // The first call only asks for the size, which includes the terminating NUL; the second reports
  // the length without it, hence the final resize.
  DWORD chars = 0;
  ::CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &chars);
  std::string out(chars, '\0');
  ::CryptBinaryToStringA(data, size, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out.data(), &chars);
  out.resize(chars);
  return out;
}

// The user's own data protection: only the same user on the same machine can open the value.
class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // With UI forbidden the call fails instead of showing a prompt.
    if (!::CryptProtectData(&in, L"orvo-updater-client secret-key", nullptr, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return fail("CryptProtectData failed: Windows error " + std::to_string(::GetLastError()));
    }
    std::string text = std::string(kMark) + toBase64(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return text;
  }

  Result<std::string> unprotect(std::string_view text) override {
    if (!isProtected(text)) return fail("not a protected value", ErrorKind::Invalid);
    text.remove_prefix(kMark.size());
    DWORD size = 0;
    // With no output buffer this call validates the text and reports the decoded size for the
    // vector below.
    if (!::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                nullptr, &size, nullptr, nullptr)) {
      return fail("protected value is damaged", ErrorKind::Invalid);
    }
    std::vector<BYTE> bytes(size);
    ::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                           bytes.data(), &size, nullptr, nullptr);
    DATA_BLOB in{size, bytes.data()};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      return fail("protected value was sealed by another user or machine", ErrorKind::Invalid);
    }
    // Copied out first, because the API's buffer is wiped before it is freed.
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return plain;
  }
};

}  // namespace

// The folder is ignored, as there is no key file to place.
std::unique_ptr<SecretProtector> makePlatformProtector(const fs::path&) {
  return std::make_unique<DpapiProtector>();
}

fs::path userSecretFolder() { return {}; }

}  // namespace orvo::config
