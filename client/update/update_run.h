#pragma once

// An update's files run through its stages side by side: several received at once (the wait for
// a file's first bytes overlaps the others' transfers), each received file handed to the
// committer as soon as it is checked. The progress texts still come file by file in manifest
// order: a file's name once every file before it is done, its "DONE!" once it is in place too.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/platform/file_writer.h"
#include "base/result.h"
#include "models/version_info.h"

namespace orvo {

struct UpdateStages {
  // Receives and checks file i beside its place; called on up to `parallel` threads at once.
  std::function<Result<platform::FileWriter>(std::size_t i)> receive;
  // Puts received file i in place; called on the committer's thread.
  std::function<Result<void>(std::size_t i, platform::FileWriter& writer)> commit;
  // A progress text for the page.
  std::function<void(const std::string&)> emit;
};

// Runs every file of `files` through the stages on `parallel` transfers (at least one). The first
// failure is the update's and is returned: `halt` is set, so the other transfers stop keeping
// what arrived, and checked files not yet in place are kept whole for the next update. A set
// `cancel` starts no further file, and the run fails with "Update cancelled" unless every file
// was already in place.
[[nodiscard]] Result<void> runUpdate(const std::vector<models::FileInfo>& files,
                                     std::size_t parallel, const std::atomic<bool>& cancel,
                                     std::atomic<bool>& halt, const UpdateStages& stages);

}  // namespace orvo
