// update-helper: puts a downloaded launcher update in place and starts the launcher again.
//   update-helper "<launcher folder>" <launcher process id>
// It runs from the temporary folder that holds the new files. It waits for the launcher to end,
// replaces its files (keeping a backup of each one it replaces), rolls every file back if any
// step fails, starts the launcher again (with --updated-show-changelog after a good update) and
// removes the temporary folder. What it did goes to update-helper.log beside the launcher.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/path_text.h"
#include "client/lock/process.h"
#include "client/logging/log.h"
#include "client/platform/file_writer.h"
#include "client/platform/files.h"
#include "client/platform/handoff.h"

namespace fs = std::filesystem;
using namespace orvo;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);

struct Replaced {
  fs::path relative;               // below the launcher's folder
  std::optional<fs::path> backup;  // none: the file was new
};

// Copies `source` to `relative` below `folder`, never through a link that leads out of it.
Result<void> copyInto(const fs::path& source, const fs::path& folder, const fs::path& relative) {
  auto bytes = platform::readFile(source);
  if (!bytes) return fail(bytes.error());
  auto writer = platform::FileWriter::create(folder, relative);
  if (!writer) return fail(writer.error());
  if (auto r = writer->write(*bytes); !r) return r;
  return writer->commit(static_cast<std::uint32_t>(fs::status(source).permissions()));
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: update-helper \"LAUNCHER_FOLDER\" LAUNCHER_PID\n");
    return 2;
  }
  std::string folder_arg = args[0];
  // The launcher passes its folder between double quotes, as the Windows hand-off delivers it.
  if (folder_arg.size() >= 2 && folder_arg.front() == '"' && folder_arg.back() == '"') {
    folder_arg = folder_arg.substr(1, folder_arg.size() - 2);
  }
  const fs::path target = pathFromText(folder_arg);
  const std::int64_t pid = std::atoll(args[1].c_str());
  if (auto sink = log::openFileSink(pathText(target / "update-helper.log"))) {
    log::setDestination(*sink, log::Format::Json);
  }
  auto self = platform::executablePath();
  if (!self) {
    log::error("Cannot find the update's folder").err(self.error());
    return 1;
  }
  const fs::path source = self->parent_path();
  log::info("Update helper started").str("folder", pathText(target)).str("path", pathText(source)).num("pid", pid);

  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  if (lock::isProcessRunning(pid)) log::info("Waiting for the launcher to end").num("pid", pid);
  while (lock::isProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      log::error("The launcher did not end; leaving its files as they are").num("pid", pid);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(source));
  }
  // Name order, so that what a failure leaves to roll back does not depend on the file system.
  std::sort(files.begin(), files.end());
  const fs::path backups = target / ".orvo-update-backup";
  fs::remove_all(backups, ec);

  std::vector<Replaced> done;
  std::optional<Error> failure;
  // A file that would land outside the launcher's folder stops the update before anything changes.
  for (const auto& rel : files) {
    if (auto r = platform::checkBeneath(target, rel); !r) {
      failure = r.error();
      break;
    }
  }
  if (failure) files.clear();
  for (const auto& rel : files) {
    const fs::path destination = target / rel;
    Replaced step{rel, std::nullopt};
    if (fs::exists(fs::symlink_status(destination, ec))) {
      const fs::path backup = backups / rel;
      fs::create_directories(backup.parent_path(), ec);
      fs::copy_file(destination, backup, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        failure = Error("back up " + pathText(destination) + ": " + ec.message(), ErrorKind::Io);
        break;
      }
      step.backup = backup;
    }
    if (auto r = copyInto(source / rel, target, rel); !r) {
      failure = r.error();
      break;
    }
    log::info("Replaced file").str("file", genericPathText(rel));
    done.push_back(step);
  }

  bool updated = !failure;
  if (failure) {
    log::error("Update failed, restoring the previous launcher").err(*failure);
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->backup) {
        if (auto r = copyInto(*it->backup, target, it->relative); !r) {
          log::error("Could not restore a file").err(r.error()).str("file", genericPathText(it->relative));
        }
      } else {
        fs::remove(target / it->relative, ec);
      }
    }
  }
  fs::remove_all(backups, ec);

  std::vector<std::string> launcher_args;
  if (updated) launcher_args.push_back("--updated-show-changelog");
  // This folder cannot remove its own running executable on Windows; the launcher finishes the job.
  auto restarted = platform::startDetached(target / platform::executableName("orvo-updater-client"), launcher_args,
                                           {{platform::kUpdateLeftoverVariable, pathText(source)}});
  if (!restarted) {
    log::error("Could not start the launcher again").err(restarted.error());
  } else {
    log::info(updated ? "Started the updated launcher" : "Started the previous launcher again");
  }
  fs::remove_all(source, ec);
  return updated && restarted ? 0 : 1;
}
