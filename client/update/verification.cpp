/*
 * Compares the digest with the checksum as exact text, so a difference in letter case alone fails.
 */
#include "client/update/verification.h"

namespace orvo {

Result<void> verifyReceived(const models::FileInfo& entry, const std::string& digest) {
  if (digest == entry.checksum) return {};
  return fail(Error(
      "checksum mismatch for " + entry.path + ": expected " + entry.checksum + ", got " + digest,
      ErrorKind::Invalid));
}

}  // namespace orvo
