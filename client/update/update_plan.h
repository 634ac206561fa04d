#pragma once

// The plan of an update, made before any byte is fetched: where each file goes (never through a
// link out of the folder), what leftovers of earlier updates go first, and whether the folder can
// be written and its drive can hold what the update writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/update/update_space.h"
#include "models/version_info.h"

namespace orvo {

// The cleaned path of every entry below `folder`, in order, each checked against the links that
// lie in the folder now. The first refused path is logged as "Error downloading file" and returned.
[[nodiscard]] Result<std::vector<std::filesystem::path>> pathsBelow(
    const std::filesystem::path& folder, const std::vector<models::FileInfo>& files);

class UpdatePlan {
 public:
  // The plan for installing `files` into `folder` ("" is the working directory). Each must be an
  // entry of `manifest`, the release the service named (the page hands the list back; only what
  // the service itself named may be written). Touches nothing.
  [[nodiscard]] static Result<UpdatePlan> create(const std::filesystem::path& folder,
                                                 const std::vector<models::FileInfo>& files,
                                                 const models::VersionInfo* manifest);

  // Readies the folder: removes the temporary files of interrupted updates and the partial
  // downloads of content no longer wanted, makes sure the folder can be written (`what` names it
  // for the player) and that its drive has room; logs the update's size for `target`. Touches
  // nothing else.
  [[nodiscard]] Result<void> prepare(const std::string& target, const std::string& what);
  // Checks the drive again before file `i` is fetched: other programs write to it meanwhile.
  [[nodiscard]] Result<void> roomForFile(std::size_t i) const;

  [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
  // The folder as the file system names it ("." for the working directory).
  [[nodiscard]] const std::filesystem::path& base() const { return m_base; }
  // Each file's path below the folder, in the order of the files.
  [[nodiscard]] const std::vector<std::filesystem::path>& paths() const { return m_paths; }
  // Bytes to download and the most room in use at once; the drive's free bytes (none: unknown).
  [[nodiscard]] const SpaceNeed& need() const { return m_need; }
  [[nodiscard]] std::optional<std::uintmax_t> freeBytes() const { return m_free; }

 private:
  UpdatePlan(std::filesystem::path folder, std::vector<models::FileInfo> files,
             std::vector<std::filesystem::path> paths);
  [[nodiscard]] std::filesystem::path folderOf(std::size_t i) const;
  void removeLeftovers() const;
  [[nodiscard]] Result<void> roomFor(std::int64_t bytes, std::uintmax_t available) const;

  std::filesystem::path m_folder;
  std::filesystem::path m_base;
  std::vector<models::FileInfo> m_files;
  std::vector<std::filesystem::path> m_paths;
  std::vector<FileSpace> m_space;
  SpaceNeed m_need;
  std::optional<std::uintmax_t> m_free;
};

}  // namespace orvo
