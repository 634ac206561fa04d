#pragma once

// The launcher's settings: one TOML file with built-in defaults, read once at start and written
// by Save. Every part of the launcher reads them through GetConfig, which is safe from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/result.h"
#include "client/config/secret_protector.h"

namespace orvo::config {

// The settings record. Its JSON form is what the pages send and receive.
struct Config {
  std::string server;
  std::string websocket_server;
  std::string game_folder;
  bool auto_update = true;
  std::string secret_key;  // plain text in memory; protected in the file
  std::string game_cmd;
  std::string log_level;
  std::string log_file;  // "log-file" for the pages, "log-path" in the file

  bool operator==(const Config&) const = default;
};

// All eight keys, the secret key in plain text: for the pages only, never for the log.
[[nodiscard]] nlohmann::ordered_json toJson(const Config& c);
// Reads the pages' record; every key must be present with its type.
[[nodiscard]] Result<Config> configFromJson(const nlohmann::json& j);
// The record as logged at start: every key but the secret.
[[nodiscard]] nlohmann::ordered_json toLoggableJson(const Config& c);

// The player's download controls and release channel, kept in the settings file beside the keys above (files that
// other readers of the settings write keep them: unknown keys are carried over).
struct DownloadSettings {
  std::int64_t speed_limit_kib = 0;  // "download-speed-limit", KiB per second; 0: no limit
  // "parallel-downloads": files transferred at once. More than a few slows shared Wi-Fi down
  // for everyone on it without making the update faster.
  std::int64_t parallel_downloads = 4;
  // "channel": the release channel updates come from; empty: live, the service's default.
  std::string channel;
  // "share-statistics": report how updates and game runs end, with nothing that tells this player
  // from another, so that a release that does worse is held back.
  bool share_statistics = true;

  bool operator==(const DownloadSettings&) const = default;
};
inline constexpr std::int64_t kMaxSpeedLimitKib = 10'000'000;
inline constexpr std::int64_t kMaxParallelDownloads = 16;

struct StoreOptions {
  std::filesystem::path executable_dir;
  // Where the settings folder and the default game folder live; empty means the executable
  // directory (with an error event each time it is resolved).
  std::string settings_base;
  std::string default_server;
  std::string default_websocket_server;
  // Seals the API key in the file; must outlive the store.
  SecretProtector* protector = nullptr;
  // The default log file lies in the settings folder rather than beside the executable (a
  // launcher whose folder belongs to a package manager).
  bool log_in_settings_folder = false;
};

// The settings base the environment asks for: LOCALAPPDATA when set, otherwise the platform's
// per-user data folder (on Linux XDG_DATA_HOME or ~/.local/share); empty when none is known.
[[nodiscard]] std::string settingsBaseFromEnvironment();

class ConfigStore {
 public:
  // Loads the settings once (defaults, then the file in the settings folder) and logs the
  // outcome. Never fails: a missing or broken file leaves the defaults in force.
  static std::unique_ptr<ConfigStore> create(StoreOptions options);

  // A fresh snapshot of the current values. Thread-safe; never fails.
  [[nodiscard]] Config GetConfig();

  // Makes `record` the current settings and writes every known key to the settings file (the
  // one found, else a new config.toml in the settings folder). The values stay in force in
  // memory even when writing fails.
  [[nodiscard]] Result<void> Save(const Config& record);

  // The download controls; a value that is not a whole number in range counts as none.
  [[nodiscard]] DownloadSettings GetDownloadSettings();
  // Checks and keeps them, and writes the settings file as Save does.
  [[nodiscard]] Result<void> SaveDownloadSettings(const DownloadSettings& settings);
  // "content-hosts": caches or mirrors (http or https base addresses) that updates try first, in
  // order, for content by its hash; entries that are not such addresses are left out.
  [[nodiscard]] std::vector<std::string> GetContentHosts();

  const std::filesystem::path& executableDir() const { return m_options.executable_dir; }
  const std::filesystem::path& settingsFolder() const { return m_settings_folder; }
  // The settings file found by a read, or empty.
  std::filesystem::path foundFile();

  // This install's id for staged rollouts: 32 random hex digits, made once and kept in the
  // settings folder ("install-id"), naming nothing about the player or the computer. Empty when
  // it can be neither read nor kept (the launcher then updates as one outside every rollout).
  [[nodiscard]] std::string InstallId();

 private:
  explicit ConfigStore(StoreOptions options);
  void load();
  std::filesystem::path configBaseDir();
  Result<void> readFile(const std::filesystem::path& path);
  Result<void> writeFile(const std::filesystem::path& path, int mode);
  // Writes the layers to the settings file found, else to a new config.toml. Holds m_mutex.
  Result<void> persist();
  const toml::node* find(std::string_view key) const;
  std::string unprotectedKey(const std::string& stored);

  StoreOptions m_options;
  std::filesystem::path m_settings_folder;

  mutable std::shared_mutex m_mutex;
  // Three layers of lower-case keys: saved wins over read, read over default.
  toml::table m_defaults;
  toml::table m_read;  // the file's values, unknown keys included
  toml::table m_saved;
  std::filesystem::path m_found_file;
  Config m_current;

  std::mutex m_install_id_mutex;
  std::string m_install_id;

  std::mutex m_secret_mutex;
  std::optional<std::pair<std::string, std::string>> m_secret_cache;  // stored → plain
};

}  // namespace orvo::config
