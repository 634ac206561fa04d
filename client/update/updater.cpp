/*
 * Compares the installed files of the launcher and the game with the release the service offers,
 * then fetches, checks and puts in place what differs. CheckUpdatesFor has to run first: it
 * verifies the offered manifest and stores it as the target's remote version, which the file lists
 * and the update itself then read. DownloadAndUpdate wraps updateFiles, which plans, takes the
 * target's lock, runs the transfers through installFiles and saves version.json last. Both
 * versions of a target are shared pointers to constant data swapped under m_mutex, so a reader
 * keeps a consistent copy while another thread replaces it. Progress reaches the page as events
 * and is dropped when there is no window.
 */
#include "client/update/updater.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "base/content_chunks.h"
#include "base/json_read.h"
#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "base/platform/remove_beneath.h"
#include "base/rate_pace.h"
#include "client/update/chunk_rebuild.h"
#include "client/update/content_hosts.h"
#include "client/update/failure_class.h"
#include "client/update/file_fetcher.h"
#include "client/update/held_files.h"
#include "client/update/install_record.h"
#include "client/update/installed_check.h"
#include "client/update/reusable_chunks.h"
#include "client/update/update_run.h"
#include "models/channel_name.h"
#include "models/manifest_paths.h"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// Permission bits as the log shows them: 0644 gives "644". Sixteen bytes always suffice, since 32
// bits take at most 11 octal digits and the terminator.
std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

// The one error for a target that is not in m_targets, so that each entry point refuses it with
// the same text and kind.
Error invalidTarget(const std::string& target) {
  return Error("invalid target: " + target, ErrorKind::Invalid);
}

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

// m_http is built from m_options, so the class must declare m_options before it. The two callbacks
// ask for the installed and the offered version at the moment the service client needs them. Both
// lock m_mutex, which is why no method here calls the service while holding it.
Updater::Updater(UpdaterOptions options) : m_options(std::move(options)), m_http(m_options.http) {
  m_service = std::make_unique<net::UpdateServiceClient>(
      *m_options.store, m_http, m_options.platform,
      [this](const std::string& target) -> std::optional<std::string> {
        auto l = local(target);
        if (!l) return std::nullopt;
        return l->version;
      },
      [this](const std::string& target) -> std::optional<std::string> {
        auto r = remote(target);
        // A manifest with an empty version counts as no offered release.
        if (!r || r->version.empty()) return std::nullopt;
        return r->version;
      });
}

// Deletes the files that `before` lists and `now` does not. Names are compared folded to lower
// case with forward slashes, so "Data\Map.bin" and "data/map.bin" are one file and it stays. A
// file that cannot be removed is only logged: the new release is already in place by then.
void Updater::retireFiles(const fs::path& folder, const models::VersionInfo& before, const models::VersionInfo& now) {
  // A name the new release holds in any letter case stays: on Windows it is the same file.
  const auto folded = [](std::string path) {
    // std::tolower accepts only values of unsigned char; a plain char above 127 may be negative
    // and would be undefined behaviour.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  };
  std::set<std::string> kept;
  for (const auto& f : now.files.value_or(std::vector<models::FileInfo>{})) kept.insert(folded(f.path));
  for (const auto& f : before.files.value_or(std::vector<models::FileInfo>{})) {
    // version.json has just been written for the new release, so it stays even if the old manifest
    // lists it.
    if (kept.contains(folded(f.path)) || folded(f.path) == "version.json") continue;
    // A listed path that confinedPath refuses is passed over, so that nothing outside the folder
    // is removed on the word of an old manifest.
    auto relative = confinedPath({}, f.path);
    if (!relative) continue;
    // Only what the release before named goes: a file the player added is named by none.
    auto gone = platform::removeBeneath(folder, *relative);
    if (gone) {
      // A file already gone needs no message: NotFound is the wanted state and passes both
      // branches silently.
      log::debug("Removed a file the new release no longer has").str("file", f.path);
    } else if (!is(gone.error(), ErrorKind::NotFound)) {
      log::warn("A file the new release no longer has could not be removed").err(gone.error()).str("file", f.path);
    }
  }
}

// Reduces the service's document to an array of name and private flag for the page. A document
// without a channels array is an error, while a single entry without an acceptable name is left
// out and the rest still shown.
Result<nlohmann::json> Updater::GetChannels(const std::string& target) {
  if (!known(target)) return fail(invalidTarget(target));
  auto text = m_service->getChannels(target);
  if (!text) return fail(text.error());
  auto read = readJson(*text);
  // Text that does not parse becomes a null value, so the shape check below refuses it together
  // with documents of the wrong form.
  const nlohmann::json doc = read ? std::move(*read) : nlohmann::json();
  if (!doc.is_object() || !doc.contains("channels") || !doc["channels"].is_array()) {
    return fail("the service's list of channels is not readable", ErrorKind::Invalid);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : doc["channels"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    if (!models::isChannelName(c["name"].get<std::string>())) continue;
    out.push_back({{"name", c["name"]}, {"private", c.value("private", false)}});
  }
  return out;
}

// Builds the updater in two steps, because the trust callbacks need the finished object's address;
// they hold a plain pointer to it, which stays valid since the object lives on the heap and only
// its unique_ptr moves. With an empty trusted root neither m_trust nor m_trust_error is set, and
// verifyRelease then passes releases with a warning.
std::unique_ptr<Updater> Updater::NewUpdater(UpdaterOptions options) {
  std::unique_ptr<Updater> u(new Updater(std::move(options)));
  if (!u->m_options.trusted_root.empty()) {
    Updater* self = u.get();
    auto trust = ReleaseTrust::create({
        .built_in_root = u->m_options.trusted_root,
        .folder = u->m_options.store->settingsFolder() / "tuf",
        .fetch = [self](const std::string& name, std::size_t limit) {
          return self->m_service->downloadSignedMetadata(name, limit, self->m_options.metadata_deadline);
        },
        .now = [] { return std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()); },
    });
    if (trust) {
      // Set before the rollout callback is registered, since that callback uses m_trust without
      // checking it.
      u->m_trust = std::move(*trust);
      // The side of a staged rollout is chosen from the share and pause the metadata signs, checked
      // afresh first, rather than from what the service says of them.
      u->m_service->setSignedRollout(
          [self](const std::string& target) -> std::optional<models::Rollout> {
            // If the refresh fails there is no signed rollout to report, rather than one from
            // older metadata.
            if (auto r = self->m_trust->refresh(); !r) return std::nullopt;
            return self->m_trust->signedRollout(
                target, self->m_options.store->GetDownloadSettings().channel);
          });
    } else {
      // The launcher still starts without readable trust data. The error is kept and verifyRelease
      // returns it, so each check and update fails until the cause is gone and the launcher starts
      // again.
      log::error("The trusted release information cannot be read; nothing will be installed").err(trust.error());
      u->m_trust_error = trust.error();
    }
  }
  // The launcher's version comes from the options and has no file list, whereas the game's is read
  // from the version.json in its folder.
  u->m_targets[kLauncherTarget].local =
      std::make_shared<const models::VersionInfo>(models::VersionInfo{u->m_options.version, std::nullopt});
  u->m_targets[kGameTarget] = {};
  u->readGameVersion(u->m_targets[kGameTarget], u->targetFolder(kGameTarget));
  // These two maps get their entries only here. Later lookups use at() without m_mutex, which
  // holds as long as nothing adds or removes an entry afterwards and the target has passed
  // known().
  for (const char* t : {kLauncherTarget, kGameTarget}) {
    u->m_update_locks[t] = std::make_unique<std::mutex>();
    u->m_cancels[t] = std::make_unique<std::atomic<bool>>(false);
  }
  return u;
}

// Asks the store each time, so a newly chosen game folder counts from the next call. The
// launcher's empty path stands for the working directory.
fs::path Updater::targetFolder(const std::string& target) {
  if (target == kGameTarget) return pathFromText(m_options.store->GetConfig().game_folder);
  return {};
}

// The gate in front of the at() lookups of locks and cancel flags, which would throw for a name
// without an entry.
bool Updater::known(const std::string& target) {
  std::lock_guard lock(m_mutex);
  return m_targets.contains(target);
}

// The caller holds m_mutex, or is NewUpdater, where no other thread knows the object yet. The
// folder is noted and the old version dropped before reading: a failed read then leaves no version
// from the former folder, and local() does not try the same folder again on each call.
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

// The folder is looked up before the lock is taken, so the store is not called under m_mutex. The
// result is null for an unknown target or when the folder's version could not be read.
std::shared_ptr<const models::VersionInfo> Updater::local(const std::string& target) {
  const fs::path folder = targetFolder(target);
  std::lock_guard lock(m_mutex);
  auto it = m_targets.find(target);
  if (it == m_targets.end()) return nullptr;
  // The player chose another game folder: every page shows what that folder holds, at once.
  if (target == kGameTarget && it->second.folder != folder) readGameVersion(it->second, folder);
  return it->second.local;
}

// Null for an unknown target and until a check has stored a manifest. Callers that need one
// release throughout keep the returned pointer, since a later check may replace the stored one.
std::shared_ptr<const models::VersionInfo> Updater::remote(const std::string& target) {
  std::lock_guard lock(m_mutex);
  auto it = m_targets.find(target);
  return it == m_targets.end() ? nullptr : it->second.remote;
}

// The manifest is wrapped before locking to keep the lock short. Readers that hold the former
// manifest keep it; an unknown target is ignored rather than added.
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

// Returns a copy, with an empty version when no release has been stored yet.
models::VersionInfo Updater::GetRemoteVersion(const std::string& target) {
  auto r = remote(target);
  return r ? *r : models::VersionInfo{};
}

// Three outcomes: true when the folder exists or was just created, false when it is missing and
// was not to be created, and an error when its state cannot be read or creating it fails. Because
// symlink_status does not follow links, a link counts as existing even if its target is gone.
Result<bool> Updater::CheckIfGameFolderExists() {
  const std::string folder = m_options.store->GetConfig().game_folder;
  log::debug("Checking if game folder exists at " + folder);
  std::error_code ec;
  auto status = fs::symlink_status(pathFromText(folder), ec);
  if (!ec && status.type() != fs::file_type::not_found) return true;
  // A missing folder can be reported through the error code as well as through the status, so that
  // code must not count as a failure here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Error e("stat " + folder + ": " + ec.message(), ErrorKind::Io);
    log::error("Error checking if folder exists").err(e).str("folder", folder);
    return fail(e);
  }
  log::info("Game folder does not exist at " + folder);
  // Without a window the answer is a failed result, which is treated below like a refusal: no
  // folder is created unasked.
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

// The counterpart of CheckIfGameFolderExists that creates the folder without asking. A status that
// cannot be read also leads to the attempt to create it, so the error reported is the one from
// creating.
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

// Fetches the latest manifest, verifies it, stores it and then lists the files that differ. The
// manifest is stored only after verifyRelease accepts it, because everything later installs from
// remote(). A missing game folder the player does not want created ends the check as a success
// with a message to the page, and this is asked before the target is looked at.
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
  // The manifest as the service sent it, since verification works on that text and not on the
  // parsed fields.
  std::string latest_text;
  auto latest = m_service->getLatestVersionInfo(target, &latest_text);
  if (!latest) {
    log::error("Error getting latest version info").err(latest.error()).str("target", target);
    return fail(latest.error());
  }
  if (auto verified = verifyRelease(target, latest_text); !verified) {
    log::error("The latest release was refused").err(verified.error()).str("target", target);
    return fail(verified.error());
  }
  log::debug("Latest version info received").str("target", target).str("version", latest->version);
  if (!local(target)) return fail("local version info not found for target " + target);
  // Copied for the log message below, as the next line moves the manifest away.
  const std::string version = latest->version;
  storeRemote(target, std::move(*latest));
  // Reads the manifest back through remote(), so it has to come after storeRemote.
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

// A stored trust error refuses the release, no trust data at all lets it pass, and otherwise the
// text must match what is signed for the target and the channel set now. With `refresh` false the
// check uses the signed information already held, as installManifest does at the end of an update.
Result<void> Updater::verifyRelease(const std::string& target, std::string_view manifest_text, bool refresh) {
  if (m_trust_error) return fail(wrap("The release could not be verified: ", *m_trust_error));
  if (!m_trust) {
    // One warning per process, however many releases are checked.
    static std::once_flag warned;
    std::call_once(warned, [] {
      log::warn("This build has no trusted root: releases are not verified against signed release information, "
                "only against the service's hashes");
    });
    return {};
  }
  if (refresh) {
    if (auto r = m_trust->refresh(); !r) return fail(wrap("The release could not be verified: ", r.error()));
  }
  if (auto r = m_trust->checkOffered(target, m_options.store->GetDownloadSettings().channel, manifest_text); !r) {
    return fail(wrap("The release could not be verified: ", r.error()));
  }
  log::debug("Release verified against the signed release information")
      .str("target", target)
      .num("rootVersion", m_trust->rootVersion());
  return {};
}

Result<std::vector<models::FileInfo>> Updater::GetFilesToUpdate(const std::string& target) {
  return listFiles(target, false);
}

// Sets `full`, for changes that the quick comparison of GetFilesToUpdate can miss; the resulting
// list can go to DownloadAndUpdate in the same way.
Result<std::vector<models::FileInfo>> Updater::VerifyFiles(const std::string& target) {
  log::info("Verifying every installed file").str("target", target);
  return listFiles(target, true);
}

std::optional<fs::path> Updater::recordFile(const std::string& target) {
  // The launcher's own files are checked only while it updates itself: they keep no record.
  if (target != kGameTarget) return std::nullopt;
  return InstallRecord::fileFor(m_options.store->settingsFolder(), targetFolder(target));
}

// Shared by both checks above. It needs a stored manifest, and a manifest that names no files is
// an error, since an empty result would read as up to date.
Result<std::vector<models::FileInfo>> Updater::listFiles(const std::string& target, bool full) {
  log::trace("Generating list of local files to update...");
  if (!known(target)) return fail(invalidTarget(target));
  auto manifest = remote(target);
  if (!manifest) return fail("remote version info not set");
  if (!manifest->files || manifest->files->empty()) return fail("no files in remote version info");
  auto out = filesThatDiffer({.folder = targetFolder(target), .record_file = recordFile(target), .full = full, .target = target},
                             *manifest->files);
  if (out) log::trace("List of files to update generated successfully.");
  return out;
}

// Writes a small file already held in memory, here version.json. The content takes its place only
// at the commit, so a failed write leaves the former file as it was.
Result<void> Updater::saveFile(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  auto writer = platform::FileWriter::create(path);
  if (!writer) return fail(writer.error());
  log::debug("Saving file").str("file", pathText(path)).str("permissions", octal(mode));
  auto written = writer->write(bytes);
  // Runs only if all bytes were written; either failure is then logged at one place.
  if (written) written = writer->commit(mode);
  if (!written) {
    logWriteError(written.error(), path);
    return written;
  }
  return {};
}

// Only raises the target's flag; the running update notices it by itself. updateFiles lowers it
// when a run begins, so a cancel does not carry over to a later update.
void Updater::CancelUpdate(const std::string& target) {
  if (!known(target)) return;
  log::info("Cancelling the update at the player's request").str("target", target);
  *m_cancels.at(target) = true;
}

// Without a window status() is not called, because it marks the figures as sent.
void Updater::emitStatus(UpdateMeter& meter) {
  if (shell::Shell* ctx = context()) ctx->EmitEvent("updateStatus", meter.status(UpdateMeter::Clock::now()));
}

// Fetches and commits one file by itself, without meter, cancel flag, speed limit or reuse of
// installed content. Nothing takes the file's place before commitFile.
Result<void> Updater::installFile(const std::string& target, const fs::path& folder, const fs::path& relative,
                                  const models::FileInfo& entry) {
  const FileFetcher fetcher({.service = m_service.get(), .target = target});
  auto received = fetcher.fetch(folder, relative, entry);
  if (!received) return fail(received.error());
  return commitFile(*received, folder / relative, entry);
}

// The last step of a file, used both by installFile, which has no meter, and by the commit stage
// of installFiles. `path` is where the file goes, while the messages for the page and the log name
// it as the manifest does.
Result<void> Updater::commitFile(platform::FileWriter& writer, const fs::path& path, const models::FileInfo& entry,
                                 UpdateMeter* meter) {
  // The bytes were written while they arrived; they become the file only now, once checked.
  log::debug("Saving file").str("file", pathText(path)).str("permissions", octal(entry.permissions));
  // Called by the writer when another program holds the file, so that the page names the file
  // instead of seeming to stand still.
  auto waiting = [&](const fs::path&) {
    log::warn("Waiting for a file that another program holds").str("file", entry.path);
    if (meter) {
      meter->waitingFor(entry.path);
      emitStatus(*meter);
    }
  };
  auto committed = writer.commit(entry.permissions, waiting);
  // Cleared after success and failure alike, or the page would go on naming a file nobody waits
  // for. The next status event carries the change.
  if (meter) meter->waitingFor("");
  if (!committed) {
    logWriteError(committed.error(), path);
    log::error("Error saving file").err(committed.error()).str("file", entry.path);
    return committed;
  }
  return {};
}

// Gives the list of content by hash, or nothing, in which case files are fetched by path. No
// failure here ends an update. It is also called again during an update to renew the token.
std::optional<ContentList> Updater::contentList(const std::string& target) {
  auto text = m_service->getContentList(target);
  if (!text) {
    log::warn("The service's content list is unavailable; fetching files by path").err(text.error());
    return std::nullopt;
  }
  // A successful answer without a list means the service offers none, which is no cause for a
  // warning.
  if (!*text) return std::nullopt;
  auto list = ContentList::parse(**text);
  if (!list) {
    log::warn("The service's content list is unreadable; fetching files by path").err(list.error());
    return std::nullopt;
  }
  // Another release than the one being installed (a rollout moved meanwhile): its hosts may lack
  // this one's content, and the files route tells the launcher what happened.
  const auto offered = remote(target);
  if (!offered || list->version != offered->version) return std::nullopt;
  return std::move(*list);
}

// Binds the updater's service, index memory and trust data to fetchChunkIndex. The trust pointer
// is null when no trusted root is in use.
Result<std::optional<std::vector<chunks::Chunk>>> Updater::chunkIndex(const std::string& checksum, std::int64_t size) {
  return fetchChunkIndex(*m_service, m_index_memory, checksum, size, m_trust.get());
}

// Runs updateFiles and reports how it ended. The step and the meter live here rather than in
// updateFiles so that they can still be read after a failure. The versions are taken beforehand,
// because a successful update replaces the local one. An update refused for an unknown target, or
// without a stored release, is not reported.
Result<void> Updater::DownloadAndUpdate(const std::string& target, const std::vector<models::FileInfo>& files) {
  if (!known(target)) return fail(invalidTarget(target));
  const auto before = local(target);
  const auto offered = remote(target);
  const auto started = std::chrono::steady_clock::now();
  // Names the stage reached so far. It starts as "check", which covers planning, the lock,
  // preparing the folder and the wait for held files.
  UpdateStep step{"check"};
  // Stays empty when the update ends before its first status, and the event then reports 0 bytes.
  std::optional<UpdateMeter> meter;
  auto done = updateFiles(target, files, step, meter);
  if (m_options.report_health && offered) {
    models::HealthEvent event{
        .kind = models::HealthKind::Update,
        .target = target,
        .version = offered->version,
        .from = before ? before->version : "",
        .bytes = meter ? meter->wireBytes() : 0,
        .seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
    if (done) {
      event.outcome = "ok";
    } else if (done.error().text() == "Update cancelled") {
      // A cancel is recognised by the exact text that runUpdate fails with; if that text changes,
      // cancelled updates are reported as failed.
      event.outcome = "cancelled";
    } else {
      event.outcome = "failed";
      event.step = step.load();
      event.error_class = failureClass(done.error());
      // A file that arrived other than its hash says is refused when it is checked.
      if (event.error_class == "integrity" && event.step == std::string_view("download"))
        event.step = "verify";
    }
    m_options.report_health(std::move(event));
  }
  return done;
}

// The order matters: the plan touches nothing, the lock comes before the folder is changed, the
// files follow, and version.json comes last. An update that stops early therefore still leaves the
// old version in the folder, and the next check lists what is missing.
Result<void> Updater::updateFiles(const std::string& target,
                                  const std::vector<models::FileInfo>& files, UpdateStep& step,
                                  std::optional<UpdateMeter>& meter) {
  // Held for the whole run, so the plan and the final manifest check refer to the same release
  // even if a check stores a newer one meanwhile.
  const auto manifest = remote(target);
  auto plan = UpdatePlan::create(targetFolder(target), files, manifest.get());
  if (!plan) return fail(plan.error());
  if (m_options.game_running && target == kGameTarget && m_options.game_running()) {
    return fail("The game is running; close it before updating", ErrorKind::Invalid);
  }
  // Tried first only so that the wait can be logged. Updates of the same target run one after
  // another, while the launcher and the game have separate locks.
  std::unique_lock update(*m_update_locks.at(target), std::try_to_lock);
  if (!update.owns_lock()) {
    log::info("Waiting for the running update of this target to finish").str("target", target);
    update.lock();
  }
  // Must be under the lock: it removes temporary files of interrupted updates and would otherwise
  // take those of one still running.
  if (auto ready = plan->prepare(target, target == kGameTarget ? "game folder" : "folder"); !ready) return ready;

  std::atomic<bool>& cancel = *m_cancels.at(target);
  // Lowered only once the lock is held, or it would undo a cancel meant for the update that held
  // it before.
  cancel = false;
  // Creates a fresh meter and is called twice when the update had to wait. A negative size counts
  // as nothing: 100, -1 and 50 make a total of 150. Unknown free space is passed on as -1.
  auto startMeter = [&] {
    std::int64_t bytes_total = 0;
    for (const auto& f : files) bytes_total += std::max<std::int64_t>(0, f.size);
    meter.emplace(bytes_total, files.size(), UpdateMeter::Clock::now());
    const auto free = plan->freeBytes();
    meter->plan(plan->need().to_fetch, plan->need().peak, free ? static_cast<std::int64_t>(*free) : -1);
  };
  startMeter();
  emit("Starting update...\n");
  emitStatus(*meter);
  // The update waits, before fetching anything, for a file that another program holds; the page
  // says which.
  auto waited = waitWhileHeld(plan->folder(), plan->paths(), files, cancel, [&](const std::string& file) {
    meter->waitingFor(file);
    emitStatus(*meter);
  });
  if (!waited) return fail(waited.error());
  // True when a file was in fact held. The new meter also drops the name of the file that was
  // waited for.
  if (*waited) {
    log::info("The files of the update are free again").str("target", target);
    startMeter();  // the rate counts from the first byte, not from the wait
    emitStatus(*meter);
  }
  step = "download";
  if (auto installed = installFiles(target, *plan, files, *meter, cancel, step); !installed)
    return installed;
  step = "commit";
  // Reached only when all files are in place, because version.json is what declares the release
  // installed.
  return installManifest(target, plan->folder(), manifest.get());
}

// Sets up what the transfers share and runs the files through receive and commit. The stages and
// the fetcher refer to the locals declared above them, so these have to outlive runUpdate, and
// their order of declaration should be kept.
Result<void> Updater::installFiles(const std::string& target, const UpdatePlan& plan,
                                   const std::vector<models::FileInfo>& files, UpdateMeter& meter,
                                   const std::atomic<bool>& cancel, UpdateStep& step) {
  // Each installed file's hash is known: the next check need not read it again.
  const auto record_file = recordFile(target);
  // The launcher has no record file; its empty record is neither filled nor saved.
  InstallRecord record = record_file ? InstallRecord::load(*record_file) : InstallRecord({});
  // An installed file's chunks are those of its release: the service's index of it spares reading
  // the file to cut it. Each chunk is checked as it is read, so a file changed since its install
  // only costs the chunks it no longer has.
  ReusableChunks reusable(plan.base(),
                          ReusableChunks::sources(plan.folder(), files, plan.paths(), local(target).get(),
                                                  remote(target).get()),
                          &cancel, [this](const LocalChunks::Source& s) -> std::optional<std::vector<chunks::Chunk>> {
                            // Without a checksum there is nothing to ask the service for. No
                            // index, here or after a failed request, leaves the file to be read
                            // and cut locally.
                            if (s.checksum.empty()) return std::nullopt;
                            auto listed = chunkIndex(s.checksum, s.size);
                            return listed ? std::move(*listed) : std::nullopt;
                          });
  // Read once, so a change of the settings during the update counts from the next one. The limit
  // is kept in KiB: 500 gives the pace 512,000 bytes.
  const config::DownloadSettings download = m_options.store->GetDownloadSettings();
  // The player's limit holds for the update as a whole, however many files travel at once.
  RatePace pace(download.speed_limit_kib * 1024);
  // Raised by runUpdate at the first failure. It is separate from `cancel`, which belongs to the
  // player's request and is only read here.
  std::atomic<bool> halt{false};
  // Content by its hash where the service lists it: from the hosts the settings name, then those
  // the publisher signed into the release (or, where none are signed, those the service names),
  // then the service itself.
  std::optional<ContentList> content_list = contentList(target);
  net::HttpClient content_http({.connect = std::chrono::seconds(10), .ca_file = m_options.http.ca_file});
  // Both stay empty when there is no content list, and the fetcher then gets a null content
  // source.
  std::optional<ContentHosts> content_hosts;
  std::optional<ContentSource> content;
  if (content_list) {
    // With A in the settings, B and C signed and the service at S, the order is A, B, C, S.
    std::vector<std::string> hosts = m_options.store->GetContentHosts();
    const auto signed_hosts = m_trust ? m_trust->contentHosts(target, content_list->version) : std::nullopt;
    const std::vector<std::string>& named = signed_hosts ? *signed_hosts : content_list->hosts;
    hosts.insert(hosts.end(), named.begin(), named.end());
    hosts.push_back(m_service->origin());
    content_hosts.emplace(content_http, ContentHosts::Options{.hosts = std::move(hosts),
                                                              .token = content_list->token,
                                                              .renew_token = [this, target] {
                                                                // Asks for the whole list again just for its token.
                                                                // The token is empty when the list is unavailable or
                                                                // by now belongs to another release.
                                                                auto fresh = contentList(target);
                                                                return fresh ? fresh->token : std::string();
                                                              }});
    content.emplace(ContentSource{*content_hosts, *content_list});
  }
  // One fetcher serves all transfers. Local chunks and indexes are handed over as callbacks, so
  // that they are asked for only when the fetcher wants them.
  const FileFetcher fetcher({.service = m_service.get(),
                             .target = target,
                             .controls = {.meter = &meter,
                                          .status = [this](UpdateMeter& m) { emitStatus(m); },
                                          .cancel = &cancel,
                                          .halt = &halt,
                                          .pace = &pace},
                             .reuse = [&]() -> const LocalChunks& { return reusable.get(); },
                             .chunk_index = [this](const std::string& c, std::int64_t s) { return chunkIndex(c, s); },
                             .content = content ? &*content : nullptr});
  const UpdateStages stages{
      .receive = [&](std::size_t i) -> Result<platform::FileWriter> {
        // Too little room fails this file, and as the first failure it ends the update before the
        // drive fills up.
        if (auto room = plan.roomForFile(i); !room) return fail(room.error());
        return fetcher.fetch(plan.folder(), plan.paths()[i], files[i]);
      },
      .commit = [&](std::size_t i, platform::FileWriter& writer) -> Result<void> {
        const fs::path path = plan.folder() / plan.paths()[i];
        if (auto done = commitFile(writer, path, files[i], &meter); !done) {
          const char* expected = "download";
          step.compare_exchange_strong(expected, "write");
          return done;
        }
        // Trusted at once: the content was hashed as it was written. (A program writing the same
        // number of bytes into the file within the clock tick of its install would go unseen by
        // the quick check; "Verify files" still finds it.)
        if (record_file) {
          // The facts are read after the commit, so they describe the file in its final place. If
          // they cannot be read the file is left out of the record, which costs the next check a
          // read and nothing else.
          if (auto facts = platform::fileFacts(path)) record.put(files[i].path, *facts, files[i].checksum);
        }
        // Counted only once the file is in place, not when its bytes have arrived.
        meter.fileDone();
        emitStatus(meter);
        return {};
      },
      .emit = [this](const std::string& text) { emit(text); }};
  // No more transfers than files: two files with a setting of four use two. An empty list gives
  // zero, which runUpdate raises to one.
  const std::size_t parallel = std::min<std::size_t>(files.size(), static_cast<std::size_t>(download.parallel_downloads));
  auto ran = runUpdate(files, parallel, cancel, halt, stages);
  // Saved after a failed or cancelled run too, so the files that did get installed need not be
  // read again. A record that cannot be saved does not fail the update.
  if (record_file) {
    if (auto saved = record.save(); !saved) log::warn("Error saving the install record").err(saved.error());
  }
  return ran;
}

// Compares the folder with the complete release, not just with the files handed to the update. It
// relies on the record that installFiles saved, so it has to run after it. With seven differing
// files the error names the first five and adds "and 2 more".
Result<void> Updater::releaseInPlace(const std::string& target, const fs::path& folder,
                                     const models::VersionInfo& release) {
  if (!release.files) return {};
  auto differ = filesThatDiffer(
      {.folder = folder, .record_file = recordFile(target), .target = target}, *release.files);
  if (!differ) return fail(differ.error());
  if (differ->empty()) return {};
  constexpr std::size_t kNamed = 5;
  std::string names;
  for (std::size_t i = 0; i < differ->size() && i < kNamed; ++i)
    names += (i ? ", " : "") + (*differ)[i].path;
  if (differ->size() > kNamed) names += " and " + std::to_string(differ->size() - kNamed) + " more";
  return fail(std::to_string(differ->size()) + (differ->size() == 1 ? " file" : " files") + " of " +
                  release.version + " not installed by this update: " + names,
              ErrorKind::Invalid);
}

// Fetches version.json into memory, checks it, saves it and loads it back as the local version. A
// failed download does not return at once: if the folder already names the offered version the
// update still counts as finished, and otherwise the error is returned after the reload.
Result<void> Updater::installManifest(const std::string& target, const fs::path& folder,
                                      const models::VersionInfo* manifest) {
  emit("Downloading version.json... ");
  std::string text;
  auto downloaded = m_service->downloadFile(target, "version.json", [&](std::string_view chunk) -> Result<void> {
    // Checked before appending, so the text never grows past the limit; exactly 64 MiB still
    // passes.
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
                             : verifyRelease(target, text, false);
    // Nor may it name files the update was not handed: a list made before the check ended, or
    // one the page cut short, leaves the release's other files as they were.
    if (saved) saved = releaseInPlace(target, folder, *parsed);
    // Taken before the new manifest is saved, because retireFiles needs the list of the release
    // being replaced.
    const auto before = local(target);
    if (saved) saved = saveFile(folder / "version.json", text, 0644);
    if (!saved) {
      log::error("Error saving version.json").err(saved.error());
      emit("Error saving version.json\n");
      return saved;
    }
    // Only after the new version.json is saved: had saving failed, the folder would still claim
    // the old release, whose files must then remain.
    if (before && target == kGameTarget) retireFiles(folder, *before, *parsed);
    emit("DONE!\n");
  }

  // Loaded from disk in both cases, so what the launcher shows is what the folder really says.
  auto reloaded = models::loadLocalVersion(targetFolder(target));
  if (!reloaded) {
    log::error("Error reloading local version file after update").err(reloaded.error());
    emit("Error reloading local version file after update");
    return fail(reloaded.error());
  }
  // Without the new version.json the folder still says the release before (or none): that is
  // no finished update. The files stay in place, so the next attempt fetches only the manifest.
  if (!downloaded && manifest && reloaded->version != manifest->version) {
    return fail(wrap("the files of " + manifest->version +
                         " are in place, but its version.json could not be fetched: ",
                     downloaded.error()));
  }
  {
    // Replaces the version and the folder together under the lock, so local() finds the folder it
    // expects and does not read version.json again.
    std::lock_guard lock(m_mutex);
    m_targets[target].local = std::make_shared<const models::VersionInfo>(std::move(*reloaded));
    m_targets[target].folder = folder;
  }
  log::info("Update completed successfully");
  return {};
}

}  // namespace orvo
