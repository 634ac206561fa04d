/*
 * Computes SHA-256 digests of memory and of files and writes them as 64 lowercase hex digits.
 */
#include "base/sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path_text.h"

namespace orvo {

// Uppercase digits are refused, so accepted texts can be compared directly with what digestHex
// produces.
bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string digestHex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) {
    // The high half of the byte comes first: 0xAF gives "a", then "f".
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string Sha256::hexDigest() { return digestHex(digest()); }

std::array<unsigned char, 32> Sha256::digest() {
  unsigned char bytes[32];
  finish(bytes);
  std::array<unsigned char, 32> out;
  std::copy(std::begin(bytes), std::end(bytes), out.begin());
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

Result<std::string> sha256File(const std::filesystem::path& path) {
  std::FILE* f = detail::openForReading(path);
  if (!f) return fail("open " + pathText(path) + ": " + std::strerror(errno), ErrorKind::Io);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) h.update(std::string_view(buf.data(), n));
    // A short read means the end or an error. A file of exactly 1 MiB fills the buffer once, then
    // a read of 0 bytes ends the loop; an empty file gives the digest of no data.
    if (n < buf.size()) {
      // The error flag belongs to the stream, so it must be read before fclose.
      bool failed = std::ferror(f);
      std::fclose(f);
      if (failed) return fail("read " + pathText(path) + " failed", ErrorKind::Io);
      return h.hexDigest();
    }
  }
}

}  // namespace orvo
