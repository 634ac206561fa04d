#pragma once

// What kind of failure ended an update, as its statistics report it.

#include <string>

#include "base/result.h"

namespace orvo {

// network, disk-full, permission, file-held, integrity, untrusted or other.
[[nodiscard]] std::string failureClass(const Error& error);

}  // namespace orvo
