// The launcher's own update: check at start, download and verify into a temporary folder, hand
// over to the update helper.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <sodium.h>

#include "base/path_text.h"
#include "base/sha256.h"
#include "client/lock/process.h"
#include "base/logging/log.h"
#include "base/platform/file_writer.h"
#include "base/platform/files.h"
#include "base/platform/handoff.h"
#include "client/update/launcher_swap.h"
#include "client/update/updater.h"
#include "client/update/write_probe.h"

namespace orvo {
namespace fs = std::filesystem;

namespace {

Result<std::string> fromHex(std::string_view hex, std::size_t size) {
  std::string out(size, '\0');
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), size, hex.data(), hex.size(), nullptr,
                     &len, nullptr) != 0 ||
      len != size) {
    return fail("not a hex value of " + std::to_string(size) + " bytes", ErrorKind::Invalid);
  }
  return out;
}

// The temporary folders of self-updates: this prefix, then digits.
constexpr std::string_view kUpdateFolderPrefix = "orvo-update";


bool isUpdateFolderName(const std::string& name) {
  if (!name.starts_with(kUpdateFolderPrefix) || name.size() == kUpdateFolderPrefix.size()) return false;
  return std::all_of(name.begin() + kUpdateFolderPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The update helper runs from its temporary folder and removes it at the end; on Windows it
// cannot delete its own running executable, so the folder stays. The helper names the folder in
// the environment of the launcher it starts, which takes it away once the helper has ended (a
// few tries over half a minute). Only a self-update folder in the temporary folder is removed.
void removeUpdateLeftover() {
  const fs::path folder = pathFromText(platform::environment(platform::kUpdateLeftoverVariable));
  if (folder.empty() || !isUpdateFolderName(pathText(folder.filename()))) return;
  std::error_code ec;
  // The same temporary folder the launcher made it in, by name (the helper passes it back as it
  // got it), and a real folder, not a link to one elsewhere.
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec || (temp / "").lexically_normal() != (folder.parent_path() / "").lexically_normal() ||
      !fs::is_directory(fs::symlink_status(folder, ec))) {
    return;
  }
  std::thread([folder] {
    for (int attempt = 0; attempt < 60; ++attempt) {
      std::error_code remove_ec;
      fs::remove_all(folder, remove_ec);
      if (!remove_ec) {
        log::debug("Removed the folder of the last launcher update").str("folder", pathText(folder));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }).detach();
}

}  // namespace

bool launcherFilesManaged(const std::filesystem::path& executable_dir) {
  std::error_code ec;
  if (std::filesystem::exists(executable_dir / kPackagedMarker, ec)) return true;
  return !probeWritable(executable_dir, "launcher folder");
}

void Updater::Startup(shell::Shell* ctx) {
  setContext(ctx);
  removeUpdateLeftover();
  auto available = CheckForClientUpdate();
  const bool managed = available && *available && m_options.files_managed;
  if (managed) {
    // Replacing these files is the package manager's job (or that of whoever may write here):
    // the player hears of the release, and the launcher goes on as it is.
    auto stored = remote(kLauncherTarget);
    const std::string text = "A newer launcher, " + (stored ? stored->version : std::string("?")) +
                             ", is out; install it with your package manager";
    log::warn(text).str("folder", pathText(m_options.executable_dir));
    if (m_options.notices) m_options.notices->add(text);
  }
  // The pages waiting for the check's notices go on now, before any dialog waits for the player.
  if (m_options.notices) m_options.notices->settled();
  if (!available) {
    std::fprintf(stderr, "%s\n", available.error().text().c_str());
    if (ctx) {
      (void)ctx->MessageDialog({.kind = shell::DialogKind::Info,
                                .title = "Orvo Updater Client",
                                .message = "Error checking for client update: " + m_options.version +
                                           "\n\n" + available.error().text()});
    }
    return;
  }
  if (!*available || managed || !ctx) return;
  auto answer = ctx->MessageDialog({.kind = shell::DialogKind::Question,
                                    .title = "Client Update Available",
                                    .message = "Do you want to update and restart the launcher?",
                                    .default_button = "Yes"});
  if (!answer) {
    log::error("Error asking user for client update confirmation").err(answer.error());
    return;
  }
  if (*answer != "Yes") return;
  ctx->Hide();
  if (auto r = PerformClientUpdate(); !r) {
    // The update stopped before the hand-off: the launcher goes on as it was, and says why.
    ctx->Show();
    (void)ctx->MessageDialog({.kind = shell::DialogKind::Error,
                              .title = "Error updating the launcher",
                              .message = "The launcher could not be updated: " + r.error().text()});
  }
}

Result<bool> Updater::CheckForClientUpdate() {
  std::string latest_text;
  auto latest = m_service->getLatestVersionInfo(kLauncherTarget, &latest_text);
  if (!latest) return fail(latest.error());
  if (auto verified = verifyRelease(kLauncherTarget, latest_text); !verified) return fail(verified.error());
  const std::string remote_version = latest->version;
  storeRemote(kLauncherTarget, std::move(*latest));
  const std::string local_version = GetLocalVersionString(kLauncherTarget);
  if (remote_version == local_version) {
    log::info("Client is up-to-date").str("localVersion", local_version).str("remoteVersion", remote_version);
    return false;
  }
  log::info("Client version is outdated").str("localVersion", local_version).str("remoteVersion", remote_version);
  return true;
}

Result<void> Updater::PerformClientUpdate() {
  log::trace("Performing self update...");
  if (m_options.files_managed) {
    return fail("this launcher's files belong to the package manager; install the new one with it", ErrorKind::Invalid);
  }
  auto stored = remote(kLauncherTarget);
  if (!stored) return fail("no launcher update has been checked for", ErrorKind::Invalid);
  auto verified = verifiedLauncherManifest(*stored);
  if (!verified) return fail(verified.error());
  const models::VersionInfo* manifest = &*verified;
  const std::string helper_name = platform::executableName("update-helper");
  const bool has_helper = manifest->files && std::any_of(manifest->files->begin(), manifest->files->end(),
                                                          [&](const models::FileInfo& f) { return f.path == helper_name; });
  if (!has_helper) {
    return fail("the launcher release has no " + helper_name, ErrorKind::Invalid);
  }

  // The helper replaces the launcher's files in place: that must be possible before anything is
  // downloaded.
  if (auto writable = probeWritable(m_options.executable_dir, "launcher folder"); !writable) {
    log::error("Cannot write to the launcher's folder").err(writable.error());
    return writable;
  }

  std::random_device random;
  fs::path folder;
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    folder = fs::temp_directory_path(ec) / (std::string(kUpdateFolderPrefix) + std::to_string(random()));
    if (!ec && fs::create_directory(folder, ec) && !ec) break;
    folder.clear();
  }
  if (folder.empty()) {
    Error e("cannot make a temporary folder: " + (ec ? ec.message() : std::string("name taken")), ErrorKind::Io);
    log::error("Error creating temporary directory for client update").err(e);
    return fail(e);
  }
  log::debug("Created directory: " + pathText(folder));
  if (auto r = downloadSelfUpdate(folder, *manifest); !r) return r;

  const fs::path helper = folder / helper_name;
  const std::string directory = "\"" + pathText(m_options.executable_dir) + "\"";
  const std::string pid = std::to_string(lock::currentPid());
  // The helper acts only on what this launcher names: this folder, for this process.
  if (auto handed = launcher_swap::recordHandoff(m_options.executable_dir, folder, lock::currentPid()); !handed) {
    log::error("Cannot hand the update over to the helper").err(handed.error());
    return handed;
  }
  if (m_options.self_update_starting)
    m_options.self_update_starting(m_options.version, manifest->version);
  log::debug("Running helper process: " + pathText(helper) + " " + directory + " " + pid);
  auto start = m_options.start_helper ? m_options.start_helper(helper, directory, pid)
                                      : platform::startHelper(helper, directory, pid);
  if (!start) log::error("Error launching helper process").err(start.error());
  if (m_options.lock) (void)m_options.lock->Unlock();
  if (m_options.exit_process) m_options.exit_process(0);
  return {};
}

Result<models::VersionInfo> Updater::verifiedLauncherManifest(const models::VersionInfo& checked) {
  // With signed release information, the launcher runs only the release it names as the latest.
  if (m_trust || m_trust_error) {
    auto manifest_text = m_service->downloadFile(kLauncherTarget, "version.json");
    if (!manifest_text) return fail(wrap("launcher manifest unavailable: ", manifest_text.error()));
    if (auto verified = verifyRelease(kLauncherTarget, *manifest_text); !verified) {
      log::error("Launcher update refused").err(verified.error());
      return fail(verified.error());
    }
    auto manifest = models::parseVersionInfo(*manifest_text);
    if (!manifest) return fail(wrap("launcher manifest unreadable: ", manifest.error()));
    if (manifest->version != checked.version) {
      return fail("the launcher release changed during the update; try again", ErrorKind::Invalid);
    }
    return std::move(*manifest);
  }
  // A build without a key takes the release the service names, each file checked against its
  // hash over the service connection; say so once, since the service alone vouches for the code.
  if (m_options.update_public_key.empty()) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      log::warn("This build has no update signing key: launcher updates are checked against the "
                "service's hashes only");
    });
    return checked;
  }
  // With a key, downloaded code is run only when the manifest naming it carries the studio's
  // signature.
  auto public_key = fromHex(m_options.update_public_key, crypto_sign_PUBLICKEYBYTES);
  if (!public_key) return fail(wrap("the build's update signing key is unusable: ", public_key.error()));
  auto manifest_text = m_service->downloadFile(kLauncherTarget, "version.json");
  if (!manifest_text) return fail(wrap("launcher manifest unavailable: ", manifest_text.error()));
  auto signature_hex = m_service->downloadFile(kLauncherTarget, "version.json.sig");
  if (!signature_hex) return fail(wrap("launcher manifest signature unavailable: ", signature_hex.error()));
  while (!signature_hex->empty() && std::isspace(static_cast<unsigned char>(signature_hex->back()))) signature_hex->pop_back();
  auto signature = fromHex(*signature_hex, crypto_sign_BYTES);
  if (sodium_init() < 0 || !signature ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest_text->data()),
                                  manifest_text->size(),
                                  reinterpret_cast<const unsigned char*>(public_key->data())) != 0) {
    log::error("Launcher update manifest has no valid signature");
    return fail("the launcher update is not signed by its publisher", ErrorKind::Invalid);
  }
  auto manifest = models::parseVersionInfo(*manifest_text);
  if (!manifest) return fail(wrap("launcher manifest unreadable: ", manifest.error()));
  if (manifest->version != checked.version) {
    return fail("the launcher release changed during the update; try again", ErrorKind::Invalid);
  }
  return std::move(*manifest);
}

Result<void> Updater::downloadSelfUpdate(const fs::path& folder, const models::VersionInfo& manifest) {
  const auto files = manifest.files.value_or(std::vector<models::FileInfo>{});
  auto paths = pathsBelow(folder, files);
  if (!paths) return fail(paths.error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto r = installFile(kLauncherTarget, folder, (*paths)[i], files[i]); !r) return r;
  }
  return {};
}

}  // namespace orvo
