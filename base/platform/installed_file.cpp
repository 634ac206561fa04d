/*
 * Passes an open file's content on in blocks of up to 1 MiB, so that hashing needs no more memory
 * for a large file.
 */
#include "base/platform/installed_file.h"

#include <string>

#include "base/sha256.h"

namespace orvo::platform {

Result<void> InstalledFile::readAll(const std::function<void(std::string_view)>& sink) const {
  std::string buffer(1 << 20, '\0');
  for (std::uint64_t offset = 0;;) {
    auto n = readAt(offset, buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    // Zero bytes mark the end; an empty file never reaches the sink.
    if (*n == 0) return {};
    sink(std::string_view(buffer.data(), *n));
    offset += *n;
  }
}

Result<std::string> InstalledFile::sha256() const {
  Sha256 hash;
  if (auto r = readAll([&](std::string_view bytes) { hash.update(bytes); }); !r) return fail(r.error());
  return hash.hexDigest();
}

}  // namespace orvo::platform
