#pragma once

// `Updater`, the second object bound to the pages: the update targets, the game update engine,
// the changelogs and (at start) the launcher's own update check.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/file_writer.h"
#include "base/rate_pace.h"
#include "base/result.h"
#include "client/config/config.h"
#include "client/lock/lock_file.h"
#include "client/net/update_service.h"
#include "client/shell/shell.h"
#include "client/update/content_list.h"
#include "client/update/local_chunks.h"
#include "client/update/memory_budget.h"
#include "client/update/release_trust.h"
#include "client/update/start_notices.h"
#include "client/update/update_meter.h"
#include "client/update/update_plan.h"
#include "models/health_event.h"
#include "models/version_info.h"

namespace orvo {

inline constexpr const char* kGameTarget = "tolvenar";
inline constexpr const char* kLauncherTarget = "orvo-updater-client";

// Beside a launcher installed by a package manager: its files belong to that, and to root.
inline constexpr const char* kPackagedMarker = "packaged-by";

// Whether the launcher in `executable_dir` must leave its own files alone: a package manager put
// them there (kPackagedMarker), or the player cannot write the folder. Such a launcher tells of a
// newer release instead of installing it, and keeps its lock file and log in its settings folder.
[[nodiscard]] bool launcherFilesManaged(const std::filesystem::path& executable_dir);

struct UpdaterOptions {
  config::ConfigStore* store = nullptr;
  std::string version;  // the launcher's build version
  net::Platform platform;
  net::HttpLimits http;
  std::filesystem::path executable_dir;
  // True while a game run is in progress: its files are open and must not be replaced.
  std::function<bool()> game_running;
  // The launcher's own update: the Ed25519 public key (hex) its manifests must be signed with
  // (empty: checked against the service's hashes only), the lock to release and how to start the
  // helper and end.
  std::string update_public_key;
  // The build's trusted root of the signed release metadata (a root.json); empty: releases are
  // checked against the service's hashes only. Signed metadata that has not arrived whole within
  // `metadata_deadline` is refused.
  std::string trusted_root;
  std::chrono::seconds metadata_deadline{60};
  lock::LockFile* lock = nullptr;
  std::function<Result<void>(const std::filesystem::path& helper, const std::string& directory,
                             const std::string& pid)>
      start_helper;
  std::function<void(int status)> exit_process;
  // Where the start-up check leaves what the pages should show; may be null.
  StartNotices* notices = nullptr;
  // launcherFilesManaged for executable_dir, found once at start: the launcher tells of a newer
  // release instead of installing it.
  bool files_managed = false;
  // Told how each update of a release ended, and of a self-update about to be handed to the
  // helper (the statistics the player may share); may be empty.
  std::function<void(models::HealthEvent)> report_health;
  std::function<void(const std::string& from, const std::string& to)> self_update_starting;
};

class Updater {
 public:
  // Makes the target table: the launcher with its build version, the game with the manifest
  // installed in the game folder (none when that cannot be read). Never fails.
  static std::unique_ptr<Updater> NewUpdater(UpdaterOptions options);

  // Keeps the shell context for events and dialogs.
  void setContext(shell::Shell* ctx) { m_ctx.store(ctx, std::memory_order_release); }

  // The start-up step: keeps the context, checks the launcher's own version and, when the user
  // agrees, updates the launcher (which then ends the process).
  void Startup(shell::Shell* ctx);
  // True when the service names another launcher version than this build's.
  [[nodiscard]] Result<bool> CheckForClientUpdate();
  // Downloads and verifies the launcher's new files into a new temporary folder and hands them
  // to the update helper; on success the process ends with status 0 and this does not return.
  [[nodiscard]] Result<void> PerformClientUpdate();
  // Downloads every file of the verified launcher manifest into `folder`.
  [[nodiscard]] Result<void> downloadSelfUpdate(const std::filesystem::path& folder,
                                                const models::VersionInfo& manifest);
  [[nodiscard]] shell::Shell* context() const { return m_ctx.load(std::memory_order_acquire); }

  // True when something exists at the game folder's path; offers to create a missing one.
  [[nodiscard]] Result<bool> CheckIfGameFolderExists();
  // Makes the game folder when it is missing, without asking: the update that runs by itself when
  // the launcher opens installs a game the player has not installed yet.
  [[nodiscard]] Result<void> PrepareGameFolder();
  // Fetches and stores the target's latest manifest and hashes what is installed against it.
  [[nodiscard]] Result<void> CheckUpdatesFor(const std::string& target);
  // The stored latest manifest; an empty one when there is none.
  [[nodiscard]] models::VersionInfo GetRemoteVersion(const std::string& target);
  // The installed version; empty when none is known.
  [[nodiscard]] std::string GetLocalVersionString(const std::string& target);
  // The entries of the latest manifest whose installed file is missing or differs, in manifest
  // order. Installed files are hashed on every core, except those the install record vouches for:
  // same size, times and file identity as when they were last hashed.
  [[nodiscard]] Result<std::vector<models::FileInfo>> GetFilesToUpdate(const std::string& target);
  // The same list, every installed file hashed whatever the install record says ("Verify files").
  [[nodiscard]] Result<std::vector<models::FileInfo>> VerifyFiles(const std::string& target);
  // Downloads, checks and installs `files` (each must be an entry of the stored latest manifest),
  // several at once, then version.json, sending each step as an "updateProgress" event in
  // manifest order. A second call for the same target waits for the first.
  [[nodiscard]] Result<void> DownloadAndUpdate(const std::string& target,
                                               const std::vector<models::FileInfo>& files);
  // Stops the running update of `target` at its next received bytes: nothing half-written is
  // installed, what arrived is kept for the next update, and that update fails with "Update
  // cancelled". Without a running update nothing happens.
  void CancelUpdate(const std::string& target);
  // The Markdown changelog of "game" or "launcher" as an HTML fragment.
  [[nodiscard]] Result<std::string> GetChangelogHTML(const std::string& target);
  // The release channels of `target` the API key may choose from: [{"name", "private"}], live
  // first. Errors as for the update check.
  [[nodiscard]] Result<nlohmann::json> GetChannels(const std::string& target);

  // Writes one file whole, replacing what is there in one step, with the mode's permission bits.
  [[nodiscard]] static Result<void> saveFile(const std::filesystem::path& path,
                                             std::string_view bytes, std::uint32_t mode);

  [[nodiscard]] net::UpdateServiceClient& service() { return *m_service; }
  [[nodiscard]] config::ConfigStore& store() { return *m_options.store; }
  [[nodiscard]] const UpdaterOptions& options() const { return m_options; }
  // The folder a target's manifest paths are relative to ("" is the working directory).
  [[nodiscard]] std::filesystem::path targetFolder(const std::string& target);
  // Replaces the target's latest manifest (launcher self-update check).
  void storeRemote(const std::string& target, models::VersionInfo manifest);
  // Removes the files `before` (the release that was installed) names and `now` does not.
  void retireFiles(const std::filesystem::path& folder, const models::VersionInfo& before,
                   const models::VersionInfo& now);
  [[nodiscard]] std::shared_ptr<const models::VersionInfo> remote(const std::string& target);
  [[nodiscard]] std::shared_ptr<const models::VersionInfo> local(const std::string& target);

 private:
  explicit Updater(UpdaterOptions options);
  struct Target;
  void readGameVersion(Target& game, const std::filesystem::path& folder);
  void emit(const std::string& text);
  bool known(const std::string& target);
  // The launcher release to install: with the build's signing key, the service's manifest once its
  // signature holds (and names the version that was checked); without one, the checked manifest.
  Result<models::VersionInfo> verifiedLauncherManifest(const models::VersionInfo& checked);
  // With a trusted root: the signed metadata refreshed, and `manifest_text` the release it names as
  // the latest of `target`. Without one, nothing is checked (and the log says so once).
  Result<void> verifyRelease(const std::string& target, std::string_view manifest_text, bool refresh = true);
  // Downloads one entry into place (the launcher's own files).
  Result<void> installFile(const std::string& target, const std::filesystem::path& folder,
                           const std::filesystem::path& relative, const models::FileInfo& entry);
  // The service's chunk index of the content `checksum`, for a file of `size` bytes: nothing when
  // the service has none; ErrorKind::Invalid when it does not fit the file.
  Result<std::optional<std::vector<chunks::Chunk>>> chunkIndex(const std::string& checksum, std::int64_t size);
  // The service's content list of the release offered for `target`; nothing when it has none,
  // or one of another release (the files are then fetched by path).
  std::optional<ContentList> contentList(const std::string& target);
  // The files of a prepared plan fetched, checked and put in place side by side; the install
  // record learns each one's hash.
  // Where an update is: the stage a failure is reported under.
  using UpdateStep = std::atomic<const char*>;
  Result<void> updateFiles(const std::string& target, const std::vector<models::FileInfo>& files,
                           UpdateStep& step, std::optional<UpdateMeter>& meter);
  Result<void> installFiles(const std::string& target, const UpdatePlan& plan,
                            const std::vector<models::FileInfo>& files, UpdateMeter& meter,
                            const std::atomic<bool>& cancel, UpdateStep& step);
  // The release's version.json, once its files are in place, becomes the installed manifest.
  Result<void> installManifest(const std::string& target, const std::filesystem::path& folder,
                               const models::VersionInfo* manifest);
  // Fails, naming them, when files of `release` are missing from `folder` or differ from it.
  Result<void> releaseInPlace(const std::string& target, const std::filesystem::path& folder,
                              const models::VersionInfo& release);
  // Puts a received file in place with its entry's mode; with a meter, the page hears while
  // another program holds the file's place.
  Result<void> commitFile(platform::FileWriter& writer, const std::filesystem::path& path,
                          const models::FileInfo& entry, UpdateMeter* meter = nullptr);
  void emitStatus(UpdateMeter& meter);
  Result<std::vector<models::FileInfo>> listFiles(const std::string& target, bool full);
  // The install record of a target's folder; none for the launcher's own files.
  std::optional<std::filesystem::path> recordFile(const std::string& target);
  struct Target {
    std::shared_ptr<const models::VersionInfo> local;
    std::shared_ptr<const models::VersionInfo> remote;
    // The folder `local` was read from: another game folder saved in the settings is read anew.
    std::filesystem::path folder;
  };

  UpdaterOptions m_options;
  net::HttpClient m_http;
  std::unique_ptr<net::UpdateServiceClient> m_service;
  // With a trusted root: the signed metadata, or why it cannot be used (then nothing installs).
  std::unique_ptr<ReleaseTrust> m_trust;
  std::optional<Error> m_trust_error;
  std::atomic<shell::Shell*> m_ctx{nullptr};
  std::mutex m_mutex;  // the target table's manifests
  std::map<std::string, Target> m_targets;
  std::map<std::string, std::unique_ptr<std::mutex>> m_update_locks;
  std::map<std::string, std::unique_ptr<std::atomic<bool>>> m_cancels;
  // Chunk indexes fetched side by side (the files of an update, the installed sources) hold at
  // most this much at once, whatever sizes the service announces.
  MemoryBudget m_index_memory{64 << 20};
};

}  // namespace orvo
