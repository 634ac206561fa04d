#pragma once

// The publisher dashboard's pages (service/dashboard/pages, built by Vite), packed into the
// service.

#include <span>

#include "base/packed_files.h"

namespace orvo::service {

// Every file of the built pages, sorted by path.
[[nodiscard]] std::span<const orvo::PackedFile> dashboardPages();

}  // namespace orvo::service
