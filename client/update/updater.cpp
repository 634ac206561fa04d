#include "client/update/updater.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "base/content_chunks.h"
#include "base/path_text.h"
#include "base/sha256.h"
#include "base/logging/log.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "base/platform/installed_file.h"
#include "client/update/download_pace.h"
#include "client/update/install_record.h"
#include "models/manifest_paths.h"
#include "client/update/update_space.h"
#include "client/update/write_probe.h"

namespace orvo {
namespace fs = std::filesystem;
namespace {

std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Error invalidTarget(const std::string& target) {
  return Error("invalid target: " + target, ErrorKind::Invalid);
}

// Below this size a file is fetched whole: its index and ranges would cost more than they save.
constexpr std::int64_t kReuseMinimum = 1 << 20;

// A file writer's failure to write or commit, named for what went wrong: its mode (Invalid) or
// its bytes.
void logWriteError(const Error& error, const fs::path& path) {
  if (is(error, ErrorKind::Invalid)) {
    log::error("Error changing permissions of file").err(error).str("file", pathText(path));
  } else {
    log::error("Error writing file").err(error).str("file", pathText(path));
  }
}

}  // namespace

Updater::Updater(UpdaterOptions options) : m_options(std::move(options)), m_http(m_options.http) {
  m_service = std::make_unique<net::UpdateServiceClient>(
      *m_options.store, m_http, m_options.platform,
      [this](const std::string& target) -> std::optional<std::string> {
        auto l = local(target);
        if (!l) return std::nullopt;
        return l->version;
      });
}

std::unique_ptr<Updater> Updater::NewUpdater(UpdaterOptions options) {
  std::unique_ptr<Updater> u(new Updater(std::move(options)));
  u->m_targets[kLauncherTarget].local =
      std::make_shared<const models::VersionInfo>(models::VersionInfo{u->m_options.version, std::nullopt});
  u->m_targets[kGameTarget] = {};
  u->readGameVersion(u->m_targets[kGameTarget], u->targetFolder(kGameTarget));
  for (const char* t : {kLauncherTarget, kGameTarget}) {
    u->m_update_locks[t] = std::make_unique<std::mutex>();
    u->m_cancels[t] = std::make_unique<std::atomic<bool>>(false);
  }
  return u;
}

fs::path Updater::targetFolder(const std::string& target) {
  if (target == kGameTarget) return pathFromText(m_options.store->GetConfig().game_folder);
  return {};
}

bool Updater::known(const std::string& target) {
  std::lock_guard lock(m_mutex);
  return m_targets.contains(target);
}

void Updater::readGameVersion(Target& game, const fs::path& folder) {
  game.folder = folder;
  game.local = nullptr;
  auto read = models::loadLocalVersion(folder);
  if (!read) {
    log::warn("Error loading tolvenar local version").err(read.error());
    return;
  }
  game.local = std::make_shared<const models::VersionInfo>(std::move(*read));
}

std::shared_ptr<const models::VersionInfo> Updater::local(const std::string& target) {
  const fs::path folder = targetFolder(target);
  std::lock_guard lock(m_mutex);
  auto it = m_targets.find(target);
  if (it == m_targets.end()) return nullptr;
  // The player chose another game folder: every page shows what that folder holds, at once.
  if (target == kGameTarget && it->second.folder != folder) readGameVersion(it->second, folder);
  return it->second.local;
}

std::shared_ptr<const models::VersionInfo> Updater::remote(const std::string& target) {
  std::lock_guard lock(m_mutex);
  auto it = m_targets.find(target);
  return it == m_targets.end() ? nullptr : it->second.remote;
}

void Updater::storeRemote(const std::string& target, models::VersionInfo manifest) {
  auto shared = std::make_shared<const models::VersionInfo>(std::move(manifest));
  std::lock_guard lock(m_mutex);
  if (auto it = m_targets.find(target); it != m_targets.end()) it->second.remote = std::move(shared);
}

void Updater::emit(const std::string& text) {
  if (shell::Shell* ctx = context()) ctx->EmitEvent("updateProgress", text);
}

std::string Updater::GetLocalVersionString(const std::string& target) {
  auto l = local(target);
  return l ? l->version : "";
}

models::VersionInfo Updater::GetRemoteVersion(const std::string& target) {
  auto r = remote(target);
  return r ? *r : models::VersionInfo{};
}

Result<bool> Updater::CheckIfGameFolderExists() {
  const std::string folder = m_options.store->GetConfig().game_folder;
  log::debug("Checking if game folder exists at " + folder);
  std::error_code ec;
  auto status = fs::symlink_status(pathFromText(folder), ec);
  if (!ec && status.type() != fs::file_type::not_found) return true;
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Error e("stat " + folder + ": " + ec.message(), ErrorKind::Io);
    log::error("Error checking if folder exists").err(e).str("folder", folder);
    return fail(e);
  }
  log::info("Game folder does not exist at " + folder);
  shell::Shell* ctx = context();
  Result<std::string> answer = ctx ? ctx->MessageDialog(
      {.kind = shell::DialogKind::Question,
       .title = "Game folder not found",
       .message = "Configured game folder does not exist at " + folder +
                  ". Do you want to create it?\n\n If not, you will have to change the configured "
                  "folder in the settings."})
                                   : fail("no window");
  if (answer && (*answer == "Yes" || *answer == "Ok")) {
    log::info("Creating game folder at " + folder);
    if (auto made = platform::makeDirectories(pathFromText(folder), 0755); !made) {
      const Error& e = made.error();
      if (ctx) {
        (void)ctx->MessageDialog({.kind = shell::DialogKind::Error,
                                  .title = "Error creating game folder",
                                  .message = "Error: game repo folder does not exist and had error "
                                             "creating it at " + folder + ": " + e.text()});
      }
      log::error("Error creating folder").err(e).str("folder", folder);
      return fail(e);
    }
    log::info("Created game folder at " + folder);
    return true;
  }
  log::info("User chose not to create game folder at " + folder);
  return false;
}

Result<void> Updater::PrepareGameFolder() {
  const std::string folder = m_options.store->GetConfig().game_folder;
  std::error_code ec;
  if (fs::symlink_status(pathFromText(folder), ec).type() != fs::file_type::not_found && !ec) return {};
  log::info("Creating game folder at " + folder);
  if (auto made = platform::makeDirectories(pathFromText(folder), 0755); !made) {
    log::error("Error creating folder").err(made.error()).str("folder", folder);
    return fail("cannot create the game folder " + folder + ": " + made.error().text(), made.error().kind());
  }
  return {};
}

Result<void> Updater::CheckUpdatesFor(const std::string& target) {
  auto exists = CheckIfGameFolderExists();
  if (!exists) return fail(exists.error());
  if (!*exists) {
    log::info("Skipping update check because game folder does not exist");
    emit("Update check skipped because game folder does not exist");
    return {};
  }
  if (!known(target)) {
    log::error("Invalid target specified").str("target", target);
    return fail(invalidTarget(target));
  }
  log::info("Checking for updates...").str("target", target);
  auto latest = m_service->getLatestVersionInfo(target);
  if (!latest) {
    log::error("Error getting latest version info").err(latest.error()).str("target", target);
    return fail(latest.error());
  }
  log::debug("Latest version info received").str("target", target).str("version", latest->version);
  if (!local(target)) return fail("local version info not found for target " + target);
  const std::string version = latest->version;
  storeRemote(target, std::move(*latest));
  auto files = GetFilesToUpdate(target);
  if (!files) {
    log::error("Error checking for updates").err(files.error()).str("target", target);
    return fail(files.error());
  }
  if (files->empty()) {
    log::Event(log::Level::Info, "No updates found. Game is up-to-date.")
        .str("target", target)
        .str("version", version);
  }
  return {};
}

Result<std::vector<models::FileInfo>> Updater::GetFilesToUpdate(const std::string& target) {
  return listFiles(target, false);
}

Result<std::vector<models::FileInfo>> Updater::VerifyFiles(const std::string& target) {
  log::info("Verifying every installed file").str("target", target);
  return listFiles(target, true);
}

std::optional<fs::path> Updater::recordFile(const std::string& target) {
  // The launcher's own files are checked only while it updates itself: they keep no record.
  if (target != kGameTarget) return std::nullopt;
  return InstallRecord::fileFor(m_options.store->settingsFolder(), targetFolder(target));
}

Result<std::vector<models::FileInfo>> Updater::listFiles(const std::string& target, bool full) {
  log::trace("Generating list of local files to update...");
  if (!known(target)) return fail(invalidTarget(target));
  auto manifest = remote(target);
  if (!manifest) return fail("remote version info not set");
  if (!manifest->files || manifest->files->empty()) return fail("no files in remote version info");
  const auto& entries = *manifest->files;
  if (auto names = checkManifestNames(entries); !names) return fail(names.error());
  const fs::path folder = targetFolder(target);
  std::vector<fs::path> paths;  // below the folder
  for (const auto& e : entries) {
    auto p = confinedPath({}, e.path);
    if (!p) return fail(p.error());
    paths.push_back(std::move(*p));
  }

  // A file whose facts are those recorded when it was last hashed still has that hash; the rest
  // are hashed, the slow part of a check, every core taking the next unhashed file. A full check
  // hashes them all.
  const auto record_file = recordFile(target);
  InstallRecord record = record_file && !full ? InstallRecord::load(*record_file) : InstallRecord({});
  InstallRecord fresh(record_file.value_or(fs::path()));
  enum class State { Missing, Same, Differs };
  std::vector<State> states(entries.size(), State::Missing);
  std::vector<std::optional<Error>> errors(entries.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> hashed{0};
  auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      auto file = platform::InstalledFile::open(folder, paths[i]);
      if (!file) {
        if (is(file.error(), ErrorKind::NotFound)) continue;
        if (is(file.error(), ErrorKind::Invalid)) {
          // A link, a FIFO, a device or a hard link where a game file belongs is never read: it is
          // replaced like a changed file.
          log::warn("An installed file is not a plain file of the game; it will be replaced")
              .err(file.error())
              .str("file", entries[i].path);
          states[i] = State::Differs;
        } else {
          errors[i] = file.error();
        }
        continue;
      }
      auto before = file->facts();
      std::optional<std::string> digest;
      if (before) digest = record.hashOf(entries[i].path, *before);
      bool recordable = before.has_value();
      if (!digest) {
        ++hashed;
        const std::int64_t started = wallClockNs();
        auto computed = file->sha256();
        if (!computed) {
          errors[i] = computed.error();
          continue;
        }
        digest = std::move(*computed);
        // Only facts that held from before the read to after it, and that no later write in the
        // same clock tick could repeat, describe the content that was read.
        auto after = file->facts();
        recordable = before && after && *before == *after &&
                     std::max(after->modified, after->changed) <= started - InstallRecord::kTimeSlackNs;
      }
      if (recordable) fresh.put(entries[i].path, *before, *digest);
      states[i] = *digest == entries[i].checksum ? State::Same : State::Differs;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < std::min<std::size_t>(cores, entries.size()); ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();

  if (record_file) {
    if (auto saved = fresh.save(); !saved) log::warn("Error saving the install record").err(saved.error());
  }
  std::vector<models::FileInfo> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (errors[i]) return fail(*errors[i]);
    if (states[i] != State::Same) out.push_back(entries[i]);
  }
  log::debug("Installed files checked")
      .str("target", target)
      .num("files", static_cast<std::int64_t>(entries.size()))
      .num("hashed", static_cast<std::int64_t>(hashed.load()))
      .num("to_update", static_cast<std::int64_t>(out.size()));
  log::trace("List of files to update generated successfully.");
  return out;
}

Result<void> Updater::saveFile(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  auto writer = platform::FileWriter::create(path);
  if (!writer) return fail(writer.error());
  log::debug("Saving file").str("file", pathText(path)).str("permissions", octal(mode));
  auto written = writer->write(bytes);
  if (written) written = writer->commit(mode);
  if (!written) {
    logWriteError(written.error(), path);
    return written;
  }
  return {};
}

void Updater::CancelUpdate(const std::string& target) {
  if (!known(target)) return;
  log::info("Cancelling the update at the player's request").str("target", target);
  *m_cancels.at(target) = true;
}

void Updater::emitStatus(UpdateMeter& meter) {
  if (shell::Shell* ctx = context()) ctx->EmitEvent("updateStatus", meter.status(UpdateMeter::Clock::now()));
}

Result<void> Updater::installFile(const std::string& target, const fs::path& folder, const fs::path& relative,
                                  const models::FileInfo& entry) {
  auto received = receiveFile(target, folder, relative, entry);
  if (!received) return fail(received.error());
  return commitFile(*received, folder / relative, entry);
}

Result<void> Updater::commitFile(platform::FileWriter& writer, const fs::path& path, const models::FileInfo& entry,
                                 UpdateMeter* meter) {
  // The bytes were written while they arrived; they become the file only now, once checked.
  log::debug("Saving file").str("file", pathText(path)).str("permissions", octal(entry.permissions));
  auto waiting = [&](const fs::path&) {
    log::warn("Waiting for a file that another program holds").str("file", entry.path);
    if (meter) {
      meter->waitingFor(entry.path);
      emitStatus(*meter);
    }
  };
  auto committed = writer.commit(entry.permissions, waiting);
  if (meter) meter->waitingFor("");
  if (!committed) {
    logWriteError(committed.error(), path);
    log::error("Error saving file").err(committed.error()).str("file", entry.path);
    return committed;
  }
  return {};
}

Result<platform::FileWriter> Updater::receiveFile(const std::string& target, const fs::path& folder,
                                                  const fs::path& relative, const models::FileInfo& entry,
                                                  UpdateMeter* meter, const std::atomic<bool>* cancel,
                                                  const std::atomic<bool>* halt, DownloadPace* pace,
                                                  const ReuseSource* reuse) {
  auto stopped = [cancel, halt] { return (cancel && cancel->load()) || (halt && halt->load()); };
  const fs::path path = folder / relative;
  // What an interrupted update received of this very content is continued, not fetched again.
  auto writer = platform::FileWriter::createResumable(folder, relative, entry.checksum);
  if (!writer) {
    log::error("Error saving file").err(writer.error()).str("file", entry.path);
    return fail(writer.error());
  }
  std::optional<Sha256> hash(std::in_place);
  auto have = static_cast<std::int64_t>(writer->resumedSize());
  Result<void> prepared = have > entry.size ? writer->restart() : Result<void>{};
  if (prepared && have > entry.size) have = 0;
  if (prepared && have > 0) prepared = writer->readBack([&](std::string_view bytes) { hash->update(bytes); });
  if (!prepared) {
    writer->abort();
    log::error("Error saving file").err(prepared.error()).str("file", entry.path);
    return fail(prepared.error());
  }
  // A file received whole before the update was cut off needs nothing more than its check.
  std::optional<std::string> digest;
  if (have > 0 && have == entry.size) {
    digest = hash->hexDigest();
    if (*digest != entry.checksum) {
      if (auto r = writer->restart(); !r) return fail(r.error());
      hash.emplace();
      digest.reset();
      have = 0;
    }
  }
  std::int64_t received = have;
  if (meter) meter->kept(have);
  std::optional<Error> write_error;
  // Every byte from the service, whole file or range, goes through here.
  auto take = [&](std::string_view chunk) -> Result<void> {
    received += static_cast<std::int64_t>(chunk.size());
    // A file larger than its entry says is not what the manifest promised (an empty one
    // included); stop reading it.
    if (received > entry.size) {
      return fail("download of " + entry.path + " is larger than its manifest size " +
                      std::to_string(entry.size),
                  ErrorKind::Invalid);
    }
    hash->update(chunk);
    auto w = writer->write(chunk);
    if (!w) write_error = w.error();
    if (meter) {
      const auto now = UpdateMeter::Clock::now();
      meter->fetched(static_cast<std::int64_t>(chunk.size()), now);
      if (meter->due(now)) emitStatus(*meter);
    }
    if (w && stopped()) return fail("Update cancelled");
    if (w && pace) {
      // Waits in steps, so that Cancel is heard while the limit holds a transfer back.
      auto wait = pace->book(static_cast<std::int64_t>(chunk.size()), DownloadPace::Clock::now());
      while (wait > DownloadPace::Clock::duration::zero() && !stopped()) {
        const auto step = std::min<DownloadPace::Clock::duration>(wait, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(step);
        wait -= step;
      }
    }
    return w;
  };
  // Asked several times a second, bytes or not: a transfer that waits for bytes still shows its
  // figures (the rate falling), and stops as soon as the player cancels.
  auto ask = [this, meter, &stopped] {
    if (meter) {
      const auto now = UpdateMeter::Clock::now();
      if (meter->due(now)) emitStatus(*meter);
    }
    return stopped();
  };

  // The file rebuilt in order: each chunk the installed files hold is read from disk, each run of
  // chunks they lack is fetched as one range. True once every byte went to the writer; false,
  // with nothing written, when the file is better fetched whole.
  std::int64_t reused = 0;
  auto rebuild = [&]() -> Result<bool> {
    auto listed = chunkIndex(entry.checksum, entry.size);
    if (!listed) {
      log::warn(is(listed.error(), ErrorKind::Invalid) ? "Refused the service's chunk index; fetching the file whole"
                                                       : "No chunk index; fetching the file whole")
          .err(listed.error())
          .str("file", entry.path);
      return false;
    }
    if (!*listed) return false;
    const std::vector<chunks::Chunk>& wanted = **listed;
    const LocalChunks& local = (*reuse)();
    // Nothing to take from disk: one request for the whole file beats many for its parts.
    if (std::none_of(wanted.begin(), wanted.end(), [&](const chunks::Chunk& c) { return local.find(c.digest); })) {
      return false;
    }
    LocalChunks::Reader reader(local);
    std::string bytes;
    std::uint64_t run_first = 0;
    std::uint64_t run_end = 0;
    auto fetchRun = [&]() -> Result<void> {
      if (run_end == run_first) return {};
      return m_service->downloadRange(target, entry.path, run_first, run_end - 1, take, ask, entry.checksum);
    };
    for (const auto& c : wanted) {
      auto place = local.find(c.digest);
      if (!place || !reader.read(*place, c.digest, bytes)) {
        run_end = c.offset + c.length;
        continue;
      }
      if (auto r = fetchRun(); !r) return fail(r.error());
      run_first = run_end = c.offset + c.length;
      received += c.length;
      hash->update(bytes);
      if (auto w = writer->write(bytes); !w) {
        write_error = w.error();
        return fail(w.error());
      }
      reused += c.length;
      if (meter) {
        meter->reused(c.length);
        if (meter->due(UpdateMeter::Clock::now())) emitStatus(*meter);
      }
      if (stopped()) return fail("Update cancelled");
    }
    if (auto r = fetchRun(); !r) return fail(r.error());
    log::info("Rebuilt a file from the installed files")
        .str("file", entry.path)
        .num("reused", reused)
        .num("fetched", received - reused);
    return true;
  };

  Result<void> downloaded;
  if (!digest && have == 0 && reuse && entry.size >= kReuseMinimum) {
    auto rebuilt = rebuild();
    if (!rebuilt) {
      downloaded = fail(rebuilt.error());
    } else if (*rebuilt) {
      digest = hash->hexDigest();
      if (*digest != entry.checksum) {
        log::warn("The rebuilt file does not match its hash; fetching it whole").str("file", entry.path);
        if (auto r = writer->restart(); !r) return fail(r.error());
        if (meter) meter->kept(-received);
        hash.emplace();
        digest.reset();
        received = 0;
      }
    }
  }
  if (!digest && downloaded) {
    if (have > 0) {
      log::info("Resuming download").str("file", entry.path).num("offset", have);
    }
    downloaded = m_service->downloadFileFrom(
        target, entry.path, static_cast<std::uint64_t>(have),
        [&](std::uint64_t start) -> Result<void> {
          if (start == static_cast<std::uint64_t>(have)) return {};
          // The service sent the whole file after all: what was kept goes.
          log::info("The service sent the whole file; starting it again").str("file", entry.path);
          hash.emplace();
          received = 0;
          if (meter) meter->kept(-have);
          return writer->restart();
        },
        take, ask, entry.checksum);
  }
  if (!downloaded && stopped()) {
    writer->keep();
    if (cancel && cancel->load()) {
      log::info("Update cancelled").str("file", entry.path).num("kept", received);
      return fail("Update cancelled");
    }
    log::info("Download stopped: another file of the update failed").str("file", entry.path).num("kept", received);
    return fail("stopped because another file of the update failed");
  }
  if (!downloaded) {
    // Bytes that arrived intact stay for the next attempt. Content that broke a promise does not,
    // nor a file the disk could not take (its space is the player's to free).
    if (is(downloaded.error(), ErrorKind::Invalid) || write_error) {
      writer->abort();
    } else {
      writer->keep();
    }
    if (write_error) {
      log::error("Error writing file").err(*write_error).str("file", pathText(path));
      log::error("Error saving file").err(*write_error).str("file", entry.path);
    } else {
      log::error("Error downloading file").err(downloaded.error()).str("file", entry.path);
    }
    return fail(downloaded.error());
  }
  if (!digest) digest = hash->hexDigest();
  if (*digest != entry.checksum) {
    writer->abort();
    Error e("checksum mismatch for " + entry.path + ": expected " + entry.checksum + ", got " + *digest,
            ErrorKind::Invalid);
    log::error("Error downloading file").err(e).str("file", entry.path);
    return fail(e);
  }
  return std::move(*writer);
}

Result<std::optional<std::vector<chunks::Chunk>>> Updater::chunkIndex(const std::string& checksum, std::int64_t size) {
  // The most a valid index of a file this size can take, encoded and decoded: one entry per
  // smallest chunk.
  constexpr std::uint64_t kPerChunk = 36 + sizeof(chunks::Chunk);
  const std::uint64_t most = (static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)) / chunks::kMinSize + 1) * kPerChunk;
  MemoryBudget::Reservation held(m_index_memory, most);
  auto index = m_service->downloadChunkIndex(checksum, static_cast<std::size_t>(std::min<std::uint64_t>(most, 128 << 20)));
  if (!index) return fail(index.error());
  if (!*index) return std::optional<std::vector<chunks::Chunk>>();
  auto listed = chunks::decodeIndex(**index, static_cast<std::uint64_t>(size));
  if (!listed) return fail(listed.error());
  return std::optional<std::vector<chunks::Chunk>>(std::move(*listed));
}

Result<std::vector<fs::path>> Updater::localPaths(const fs::path& folder,
                                                 const std::vector<models::FileInfo>& files) {
  if (auto names = checkManifestNames(files); !names) {
    log::error("Error downloading file").err(names.error());
    return fail(names.error());
  }
  std::vector<fs::path> paths;
  for (const auto& entry : files) {
    // The text decides nothing about links: each folder on the way must also lie in the folder.
    auto p = confinedPath({}, entry.path);
    Result<void> beneath = p ? platform::checkBeneath(folder, *p) : Result<void>(fail(p.error()));
    if (!beneath) {
      log::error("Error downloading file").err(beneath.error()).str("file", entry.path);
      return fail(beneath.error());
    }
    paths.push_back(std::move(*p));
  }
  return paths;
}

Result<void> Updater::DownloadAndUpdate(const std::string& target,
                                        const std::vector<models::FileInfo>& files) {
  if (!known(target)) return fail(invalidTarget(target));
  const fs::path folder = targetFolder(target);
  auto manifest = remote(target);
  if (manifest && manifest->files) {
    if (auto names = checkManifestNames(*manifest->files); !names) {
      log::error("Error downloading file").err(names.error());
      return fail(names.error());
    }
  }
  auto local_paths = localPaths(folder, files);
  if (!local_paths) return fail(local_paths.error());
  const std::vector<fs::path>& paths = *local_paths;
  for (const auto& entry : files) {
    // The page hands the list back; only what the service itself named may be written.
    const bool named = manifest && manifest->files &&
                       std::find(manifest->files->begin(), manifest->files->end(), entry) !=
                           manifest->files->end();
    if (!named) {
      Error e("file " + entry.path + " is not part of the latest release", ErrorKind::Invalid);
      log::error("Error downloading file").err(e).str("file", entry.path);
      return fail(e);
    }
  }
  if (m_options.game_running && target == kGameTarget && m_options.game_running()) {
    return fail("The game is running; close it before updating", ErrorKind::Invalid);
  }

  std::unique_lock update(*m_update_locks.at(target), std::try_to_lock);
  if (!update.owns_lock()) {
    log::info("Waiting for the running update of this target to finish").str("target", target);
    update.lock();
  }
  // Temporary files of an update that was interrupted are of no use to anyone, and partial
  // downloads only while this update still wants their content.
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  std::set<fs::path> folders = {base};
  std::set<fs::path> wanted;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path in = paths[i].parent_path().empty() ? base : folder / paths[i].parent_path();
    folders.insert(in);
    wanted.insert(in / platform::FileWriter::resumableName(paths[i].filename(), files[i].checksum));
  }
  for (const auto& f : folders) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(f, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const bool partial = platform::FileWriter::isResumable(it->path());
      if (platform::FileWriter::isLeftover(it->path()) || (partial && !wanted.contains(it->path()))) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }

  // Refused before any byte is fetched when the folder cannot be written. Its sub-folders share
  // its rights as a rule; probing each would put thousands of files before a virus scanner.
  if (auto writable = probeWritable(base, target == kGameTarget ? "game folder" : "folder"); !writable) {
    log::error("Cannot write to the update's folder").err(writable.error()).str("folder", pathText(base));
    return writable;
  }

  // Refused before any byte is written when the volume cannot hold it.
  std::vector<FileSpace> space;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path in = paths[i].parent_path().empty() ? base : folder / paths[i].parent_path();
    std::error_code ec;
    const auto kept = fs::file_size(in / platform::FileWriter::resumableName(paths[i].filename(), files[i].checksum), ec);
    std::error_code ec2;
    const auto old = fs::is_regular_file(fs::symlink_status(folder / paths[i], ec2)) ? fs::file_size(folder / paths[i], ec2) : 0;
    space.push_back({.size = files[i].size,
                     .kept = ec ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>(kept), files[i].size),
                     .replaced = ec2 ? 0 : static_cast<std::int64_t>(old)});
  }
  const SpaceNeed need = spaceNeeded(space);
  std::error_code space_error;
  const auto free = fs::space(base, space_error).available;
  log::info("Update size")
      .str("target", target)
      .num("to_fetch", need.to_fetch)
      .num("to_write", need.peak)
      .num("free", space_error ? -1 : static_cast<std::int64_t>(free));
  auto roomFor = [&](std::int64_t bytes, std::uintmax_t available) -> Result<void> {
    if (static_cast<std::uintmax_t>(bytes) <= available) return {};
    Error e("Not enough free space for the update: it needs " + sizeText(bytes) + " (" +
                std::to_string(bytes) + " bytes) on the drive of " + pathText(base) + ", and " +
                sizeText(static_cast<std::int64_t>(available)) + " (" + std::to_string(available) +
                " bytes) are free",
            ErrorKind::Io);
    log::error("Not enough free space").err(e);
    return fail(e);
  };
  if (!space_error) {
    if (auto room = roomFor(need.peak, free); !room) return room;
  }

  // Each installed file's hash is known: the next check need not read it again.
  const auto record_file = recordFile(target);
  InstallRecord record = record_file ? InstallRecord::load(*record_file) : InstallRecord({});

  std::atomic<bool>& cancel = *m_cancels.at(target);
  cancel = false;
  std::int64_t bytes_total = 0;
  for (const auto& f : files) bytes_total += std::max<std::int64_t>(0, f.size);
  std::optional<UpdateMeter> measured;
  auto startMeter = [&] {
    measured.emplace(bytes_total, files.size(), UpdateMeter::Clock::now());
    measured->plan(need.to_fetch, need.peak, space_error ? -1 : static_cast<std::int64_t>(free));
  };
  startMeter();
  emit("Starting update...\n");
  emitStatus(*measured);

  // A file that another program holds open (the game started outside the launcher, an editor)
  // cannot be replaced: the update waits for it before fetching anything, until it is free or
  // the player cancels, and the page says which file it waits for.
  for (bool told = false;;) {
    std::string held;
    std::string holders;
    for (std::size_t i = 0; i < files.size() && held.empty(); ++i) {
      if (auto by = platform::heldByOtherProgram(folder / paths[i])) {
        held = files[i].path;
        holders = *by;
      }
    }
    if (held.empty()) {
      if (told) {
        log::info("The files of the update are free again").str("target", target);
        startMeter();  // the rate counts from the first byte, not from the wait
        emitStatus(*measured);
      }
      break;
    }
    if (!told) {
      log::warn("A file of the update is in use by another program; waiting for it")
          .str("file", held)
          .str("programs", holders);
    }
    told = true;
    measured->waitingFor(held);
    emitStatus(*measured);
    for (int step = 0; step < 10 && !cancel; ++step) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cancel) {
      log::info("Update cancelled while a file was in use").str("file", held);
      return fail("Update cancelled");
    }
  }
  UpdateMeter& meter = *measured;

  // Where a changed file's unchanged parts may already lie: its installed version, and the
  // installed files the release no longer names (a file moved or renamed costs nothing to fetch).
  // Cut once, when the first file with a chunk index needs them.
  std::vector<LocalChunks::Source> sources;
  const auto installed = local(target);
  std::map<std::string, const models::FileInfo*> installed_entry;
  if (installed && installed->files) {
    for (const auto& f : *installed->files) installed_entry[f.path] = &f;
  }
  auto source = [&](const fs::path& path, const std::string& manifest_path) {
    auto it = installed_entry.find(manifest_path);
    if (it == installed_entry.end()) return LocalChunks::Source{path, "", 0};
    return LocalChunks::Source{path, it->second->checksum, it->second->size};
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size >= kReuseMinimum) sources.push_back(source(paths[i], files[i].path));
  }
  if (installed && installed->files) {
    std::set<std::string> named;
    if (auto latest = remote(target); latest && latest->files) {
      for (const auto& f : *latest->files) named.insert(f.path);
    }
    std::vector<models::FileInfo> gone;
    for (const auto& f : *installed->files) {
      if (!named.contains(f.path) && f.size >= chunks::kMinSize) gone.push_back(f);
    }
    if (auto gone_paths = localPaths(folder, gone)) {
      for (std::size_t i = 0; i < gone.size(); ++i) sources.push_back(source((*gone_paths)[i], gone[i].path));
    }
  }
  // An installed file's chunks are those of its release: the service's index of it spares reading
  // the file to cut it. Each chunk is checked as it is read, so a file changed since its install
  // only costs the chunks it no longer has.
  const LocalChunks::KnownChunks known = [this](const LocalChunks::Source& s) -> std::optional<std::vector<chunks::Chunk>> {
    if (s.checksum.empty()) return std::nullopt;
    auto listed = chunkIndex(s.checksum, s.size);
    return listed ? std::move(*listed) : std::nullopt;
  };
  std::once_flag sources_cut;
  std::optional<LocalChunks> reusable;
  const ReuseSource reuse = [&]() -> const LocalChunks& {
    std::call_once(sources_cut, [&] {
      const auto started = std::chrono::steady_clock::now();
      reusable = LocalChunks::build(base, sources, std::max(1u, std::thread::hardware_concurrency()), &cancel, known);
      log::info("Installed files cut into chunks")
          .num("files", static_cast<std::int64_t>(sources.size()))
          .num("chunks", static_cast<std::int64_t>(reusable->size()))
          .num("ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    });
    return *reusable;
  };

  const config::DownloadSettings download = m_options.store->GetDownloadSettings();
  const std::size_t parallel = std::min<std::size_t>(files.size(), static_cast<std::size_t>(download.parallel_downloads));
  // The player's limit holds for the update as a whole, however many files travel at once.
  DownloadPace pace(download.speed_limit_kib * 1024);
  // Several files at once: the wait for a file's first bytes overlaps the others' transfers. A
  // received and checked file goes to the committer, which hands a batch of them to the disk at
  // once and puts each in place after its flush, while the transfers go on. The progress texts
  // still come file by file in manifest order: a file's name once every file before it is done,
  // its "DONE!" once it is in place too.
  struct Slot {
    bool started = false;
    bool finished = false;
    std::optional<Error> error;
  };
  struct Received {
    std::size_t index;
    platform::FileWriter writer;
  };
  // Received files waiting for the committer hold a handle each, not their bytes.
  constexpr std::size_t kMaxWaiting = 32;
  std::vector<Slot> slots(files.size());
  std::mutex slots_mutex;
  std::condition_variable waiting_changed;
  std::deque<Received> waiting;
  bool receiving_done = false;
  std::size_t next_file = 0;
  std::size_t next_text = 0;
  bool named = false;  // the name of file next_text has been sent
  std::optional<Error> failure;
  std::atomic<bool> halt{false};  // another file failed: the rest stop, keeping what arrived
  auto sendTexts = [&] {  // holds slots_mutex
    while (next_text < files.size() && slots[next_text].started) {
      if (!named) {
        emit(files[next_text].path + "... ");
        named = true;
      }
      if (!slots[next_text].finished || slots[next_text].error) return;
      emit("DONE!\n");
      log::debug("File updated successfully").str("file", files[next_text].path);
      ++next_text;
      named = false;
    }
  };
  auto finish = [&](std::size_t i, const Result<void>& r) {  // holds slots_mutex
    slots[i].finished = true;
    if (!r) {
      slots[i].error = r.error();
      // The first failure is the update's; those it stopped are not.
      if (!failure && !halt) failure = r.error();
      halt = true;
    }
    sendTexts();
  };
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(slots_mutex);
        if (next_file >= files.size() || failure || cancel || halt) return;
        i = next_file++;
        slots[i].started = true;
        sendTexts();
      }
      // Other programs write to the same drive meanwhile: each file is checked again before it
      // is written.
      std::error_code ec;
      const auto available = fs::space(base, ec).available;
      Result<void> room = ec ? Result<void>() : roomFor(space[i].size - space[i].kept, available);
      auto received = room ? receiveFile(target, folder, paths[i], files[i], &meter, &cancel, &halt, &pace, &reuse)
                           : Result<platform::FileWriter>(fail(room.error()));
      std::unique_lock lock(slots_mutex);
      if (!received) {
        finish(i, fail(received.error()));
        continue;
      }
      waiting_changed.wait(lock, [&] { return waiting.size() < kMaxWaiting; });
      waiting.push_back({i, std::move(*received)});
      waiting_changed.notify_all();
    }
  };
  auto commit = [&] {
    for (;;) {
      std::vector<Received> batch;
      {
        std::unique_lock lock(slots_mutex);
        waiting_changed.wait(lock, [&] { return !waiting.empty() || receiving_done; });
        if (waiting.empty()) return;
        for (auto& r : waiting) batch.push_back(std::move(r));
        waiting.clear();
        waiting_changed.notify_all();
      }
      // One flush for the batch: the disk writes the files side by side and the file system
      // records them in one journal commit, instead of one wait per file.
      for (auto& r : batch) r.writer.startFlush();
      for (auto& r : batch) {
        const std::size_t i = r.index;
        Result<void> done;
        {
          std::lock_guard lock(slots_mutex);
          // After a failure, a checked file waits whole for the next update, which only checks it.
          if (failure) {
            r.writer.keep();
            done = fail("stopped because another file of the update failed");
          }
        }
        if (done) done = commitFile(r.writer, folder / paths[i], files[i], &meter);
        // Trusted at once: the content was hashed as it was written. (A program writing the same
        // number of bytes into the file within the clock tick of its install would go unseen by
        // the quick check; "Verify files" still finds it.)
        if (done && record_file) {
          if (auto facts = platform::fileFacts(folder / paths[i])) record.put(files[i].path, *facts, files[i].checksum);
        }
        if (done) {
          meter.fileDone();
          emitStatus(meter);
        }
        std::lock_guard lock(slots_mutex);
        finish(i, done);
      }
    }
  };
  std::thread committer(commit);
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < parallel; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  {
    std::lock_guard lock(slots_mutex);
    receiving_done = true;
    waiting_changed.notify_all();
  }
  committer.join();
  if (record_file) {
    if (auto saved = record.save(); !saved) log::warn("Error saving the install record").err(saved.error());
  }
  if (failure) return fail(*failure);
  // A Cancel that came once every file was in place changes nothing: the update completes.
  if (next_text < files.size()) return fail("Update cancelled");

  emit("Downloading version.json... ");
  std::string text;
  auto downloaded = m_service->downloadFile(target, "version.json", [&](std::string_view chunk) -> Result<void> {
    if (text.size() + chunk.size() > 64 * 1024 * 1024) return fail("version.json is larger than 64 MiB");
    text.append(chunk);
    return {};
  });
  if (!downloaded) {
    log::error("Error downloading version.json").err(downloaded.error());
    emit("Error downloading version.json\n");
  } else {
    // Only a manifest may become the installed manifest, and only the one whose files were just
    // installed: a release that came out meanwhile would claim files that are not there.
    auto parsed = models::parseVersionInfo(text);
    Result<void> saved = !parsed ? Result<void>(fail("version.json from the service is not a manifest",
                                                     ErrorKind::Invalid))
                         : manifest && parsed->version != manifest->version
                             ? Result<void>(fail(net::releaseChangedError("version.json")))
                             : saveFile(folder / "version.json", text, 0644);
    if (!saved) {
      log::error("Error saving version.json").err(saved.error());
      emit("Error saving version.json\n");
      return saved;
    }
    emit("DONE!\n");
  }

  auto reloaded = models::loadLocalVersion(targetFolder(target));
  if (!reloaded) {
    log::error("Error reloading local version file after update").err(reloaded.error());
    emit("Error reloading local version file after update");
    return fail(reloaded.error());
  }
  {
    std::lock_guard lock(m_mutex);
    m_targets[target].local = std::make_shared<const models::VersionInfo>(std::move(*reloaded));
    m_targets[target].folder = folder;
  }
  log::info("Update completed successfully");
  return {};
}

}  // namespace orvo
