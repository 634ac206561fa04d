#include "base/platform/installed_file.h"

#include <memory>
#include <string>

#include "base/sha256.h"

namespace orvo::platform {

Result<void> InstalledFile::readAll(const std::function<void(std::string_view)>& sink) const {
  // One block per thread for all its files, never cleared: a check of a hundred thousand small
  // files would otherwise spend its time allocating and zeroing a megabyte for each.
  static constexpr std::size_t kBlock = 1 << 20;
  thread_local const std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kBlock);
  for (std::uint64_t offset = 0;;) {
    auto n = readAt(offset, buffer.get(), kBlock);
    if (!n) return fail(n.error());
    if (*n > 0) sink(std::string_view(buffer.get(), *n));
    // readAt stops short only at the end: no read more to learn it.
    if (*n < kBlock) return {};
    offset += *n;
  }
}

Result<std::string> InstalledFile::sha256() const {
  Sha256 hash;
  if (auto r = readAll([&](std::string_view bytes) { hash.update(bytes); }); !r) return fail(r.error());
  return hash.hexDigest();
}

}  // namespace orvo::platform
