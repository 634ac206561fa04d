#pragma once

// The check between receiving a file and putting it in place: its bytes are the ones the
// manifest promised.

#include <string>

#include "base/result.h"
#include "models/version_info.h"

namespace orvo {

// Fails with ErrorKind::Invalid, naming the file and both hashes, when `digest` (the SHA-256 of
// what was received) is not the entry's.
[[nodiscard]] Result<void> verifyReceived(const models::FileInfo& entry, const std::string& digest);

}  // namespace orvo
