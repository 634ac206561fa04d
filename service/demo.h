#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "service/release_store.h"

namespace orvo::service {

struct DemoOptions {
  std::filesystem::path data;  // where the content is made before it is published
  std::string launcher_version;  // the launcher release to publish; usually the build's version
  std::optional<std::filesystem::path> signing_key;  // see ReleaseStore::PublishOptions
};

// Publishes a small game release (folders, a changelog, a game program that prints lines and
// exits with an error when "crash.txt" lies beside it) and a launcher release, unless the
// targets have releases already.
[[nodiscard]] Result<void> publishDemo(ReleaseStore& store, const DemoOptions& options);

}  // namespace orvo::service
