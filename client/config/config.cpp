/*
 * Holds the launcher's settings in three TOML layers and answers a lookup from the highest one
 * that has the key: values saved in this run, then those read from the file, then the built-in
 * defaults. load fills the lower two once; Save and SaveDownloadSettings put values in the saved
 * layer, and persist writes the merged layers out. m_mutex guards the layers and the found file's
 * path, so find, readFile, writeFile and persist run with it already held. The API key and the
 * install id have mutexes of their own, so decrypting the one or creating the other does not block
 * settings readers.
 */
#include "client/config/config.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <sodium.h>
#include <toml++/toml.h>

#include "base/path_text.h"
#include "base/logging/log.h"
#include "base/platform/files.h"
#include "base/web_address.h"
#include "models/channel_name.h"

namespace orvo::config {
namespace fs = std::filesystem;
namespace {

// Keys must be spelled in lower case here: readFile lowers the file's keys, and lookups in the
// layers are case-sensitive.
constexpr const char* kServer = "server";
constexpr const char* kWebsocketServer = "websocket-server";
constexpr const char* kGameFolder = "game-folder";
constexpr const char* kAutoUpdate = "auto-update";
constexpr const char* kSecretKey = "secret-key";
constexpr const char* kGameCmd = "game-cmd";
constexpr const char* kLogLevel = "log-level";
constexpr const char* kLogPath = "log-path";
constexpr const char* kSpeedLimit = "download-speed-limit";
constexpr const char* kParallelDownloads = "parallel-downloads";
constexpr const char* kChannel = "channel";
constexpr const char* kShareStatistics = "share-statistics";
constexpr const char* kContentHosts = "content-hosts";
// Names the settings folder and the parent of the default game folder; with another name, an
// existing settings file would no longer be found.
constexpr const char* kAppFolder = "orvo-updater-client";

std::string lowered(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Settings values are looked up as the settings library of the original store did: text and
// booleans are read through a loose cast, so a hand-edited file with `auto-update = "false"` or
// `server = 5` still means what it says.
std::string asText(const toml::node* node) {
  // A missing node, an array, a table or a date all give an empty text. The integer 5 gives "5"
  // and the boolean false gives "false".
  if (node == nullptr) return "";
  if (auto s = node->value_exact<std::string>()) return *s;
  if (auto b = node->value_exact<bool>()) return *b ? "true" : "false";
  if (auto i = node->value_exact<int64_t>()) return std::to_string(*i);
  if (auto d = node->value_exact<double>()) {
    std::ostringstream out;
    out << *d;
    return out.str();
  }
  return "";
}

// Gives nullopt only when there is no node at all. A node that exists always gets an answer, so
// "yes", 1.0 or an array count as false, while 2 and "T" count as true.
std::optional<bool> asBool(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (auto b = node->value_exact<bool>()) return *b;
  if (auto i = node->value_exact<int64_t>()) return *i != 0;
  if (auto s = node->value_exact<std::string>()) {
    return *s == "1" || *s == "t" || *s == "T" || *s == "true" || *s == "TRUE" || *s == "True";
  }
  return false;
}

// toml::node is an abstract base, so the visit finds the concrete type that insert_or_assign needs
// to store a copy. A key already in the table is replaced.
void assignNode(toml::table& table, const std::string& key, const toml::node& node) {
  node.visit([&](const auto& concrete) { table.insert_or_assign(key, concrete); });
}

}  // namespace

// Names follow the pages' record, not the file: the log path is "log-file" here but kLogPath,
// "log-path", in the layers. A new setting also needs its place in configFromJson, GetConfig and
// Save.
nlohmann::ordered_json toJson(const Config& c) {
  return {{"server", c.server},       {"websocket-server", c.websocket_server},
          {"game-folder", c.game_folder}, {"auto-update", c.auto_update},
          {"secret-key", c.secret_key},   {"game-cmd", c.game_cmd},
          {"log-level", c.log_level},     {"log-file", c.log_file}};
}

// Lists its keys one by one instead of removing the secret from toJson's result, so a field added
// to Config stays out of the log until it is named here.
nlohmann::ordered_json toLoggableJson(const Config& c) {
  return {{"server", c.server},           {"websocket-server", c.websocket_server},
          {"game-folder", c.game_folder}, {"auto-update", c.auto_update},
          {"game-cmd", c.game_cmd},       {"log-level", c.log_level},
          {"log-file", c.log_file}};
}

// A key that is missing or null is accepted and leaves its text field empty; only a value of the
// wrong type fails, and the first such key ends the reading. Unknown keys are ignored.
Result<Config> configFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("configuration must be a JSON object", ErrorKind::Invalid);
  Config c;
  // Config starts with auto_update true, so without this line a record lacking the key would
  // switch updates on.
  c.auto_update = false;
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return fail(std::string("configuration key \"") + key + "\" must be a string",
                  ErrorKind::Invalid);
    }
    out = it->get<std::string>();
    return {};
  };
  // Only the first element spells out std::pair; it fixes the element type that the other braces
  // are converted to.
  for (auto [key, field] : {std::pair{"server", &c.server},
                            {"websocket-server", &c.websocket_server},
                            {"game-folder", &c.game_folder},
                            {"secret-key", &c.secret_key},
                            {"game-cmd", &c.game_cmd},
                            {"log-level", &c.log_level},
                            {"log-file", &c.log_file}}) {
    if (auto r = text(key, *field); !r) return fail(r.error());
  }
  if (auto it = j.find("auto-update"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return fail("configuration key \"auto-update\" must be a boolean", ErrorKind::Invalid);
    }
    c.auto_update = it->get<bool>();
  }
  return c;
}

std::unique_ptr<ConfigStore> ConfigStore::create(StoreOptions options) {
  std::unique_ptr<ConfigStore> store(new ConfigStore(std::move(options)));
  store->load();
  // Must come after load has returned, because load holds m_mutex exclusively and GetConfig locks
  // it again. This first snapshot also fills the secret key cache.
  Config loaded = store->GetConfig();
  log::debug("Loaded configuration").obj("config", toLoggableJson(loaded));
  return store;
}

ConfigStore::ConfigStore(StoreOptions options) : m_options(std::move(options)) {}

fs::path ConfigStore::configBaseDir() {
  // load resolves the base twice, for the settings folder and for the default game folder, so an
  // empty base logs the error below twice per start.
  if (!m_options.settings_base.empty()) return pathFromText(m_options.settings_base);
  log::error("Error getting Windows LOCALAPPDATA directory, using executable dir as fallback");
  return m_options.executable_dir;
}

namespace {

// The settings file: "config.toml", else the first (by name) other file named "config" with an
// extension; whatever its extension, it is read as TOML.
fs::path findSettingsFile(const fs::path& folder) {
  std::error_code ec;
  const fs::path toml_file = folder / "config.toml";
  // symlink_status does not follow links, so a config.toml that is a link to a missing target is
  // still chosen over the other candidates.
  if (fs::exists(fs::symlink_status(toml_file, ec))) return toml_file;
  std::vector<fs::path> others;
  // A folder that cannot be opened, such as one not yet made, sets ec; the loop is then skipped
  // and the result is an empty path.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // "config.json" and "config.yaml" qualify; "config." has only a dot as extension, and
    // "config.tar.gz" has the stem "config.tar", so neither does.
    const fs::path name = it->path().filename();
    if (pathText(name.stem()) == "config" && name.has_extension() && name.extension() != "." &&
        it->is_regular_file(ec)) {
      others.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the choice the same at every start, with
  // "config.json" before "config.yaml".
  std::sort(others.begin(), others.end());
  return others.empty() ? fs::path() : others.front();
}

}  // namespace

void ConfigStore::load() {
  std::unique_lock lock(m_mutex);
  m_defaults.insert_or_assign(kGameCmd, "tolvenar.exe");
  // Set before the log path default and the file search below, which both build on it.
  m_settings_folder = configBaseDir() / kAppFolder;
  m_defaults.insert_or_assign(kServer, m_options.default_server);
  m_defaults.insert_or_assign(kWebsocketServer, m_options.default_websocket_server);
  m_defaults.insert_or_assign(kAutoUpdate, true);
  m_defaults.insert_or_assign(kGameFolder, pathText(configBaseDir() / kAppFolder / "game_files"));
  m_defaults.insert_or_assign(kLogLevel, "debug");
  m_defaults.insert_or_assign(kLogPath, pathText((m_options.log_in_settings_folder ? m_settings_folder
                                                                                     : m_options.executable_dir) /
                                                  "log.json"));

  const fs::path candidate = findSettingsFile(m_settings_folder);
  if (candidate.empty()) {
    log::debug("No config file found, starting with defaults");
    return;
  }
  // Recorded before the file is read, so one that fails to parse is still the file that persist
  // writes to later.
  m_found_file = candidate;
  if (auto r = readFile(candidate); !r) {
    log::error("Error reading config file").err(r.error());
    return;
  }
  log::info("Read config file: " + pathText(candidate));
}

// Replaces the read layer only after the whole text has parsed; on a read or parse error m_read
// keeps what it had.
Result<void> ConfigStore::readFile(const fs::path& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  toml::table table;
  try {
    table = toml::parse(*text, pathText(path));
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << "While parsing config: " << e.description() << " at line " << e.source().begin.line
        << ", column " << e.source().begin.column;
    return fail(out.str(), ErrorKind::Invalid);
  }
  toml::table values;
  // Only top-level keys are lowered; nested tables are copied as they are. The table iterates in
  // key order with capitals first, so if the file has both "Server" and "server", the second
  // overwrites the first.
  for (const auto& [key, node] : table) assignNode(values, lowered(key.str()), node);
  m_read = std::move(values);
  return {};
}

// The pointer leads into one of the layers, so it is good only while the caller holds m_mutex. A
// blank value counts as found: an empty server saved in this run hides both the file's and the
// default one.
const toml::node* ConfigStore::find(std::string_view key) const {
  for (const toml::table* layer : {&m_saved, &m_read, &m_defaults}) {
    if (const toml::node* node = layer->get(key)) return node;
  }
  return nullptr;
}

std::string ConfigStore::unprotectedKey(const std::string& stored) {
  std::lock_guard lock(m_secret_mutex);
  // The cache is keyed by the stored text, so a newly saved key misses it without any explicit
  // reset. Failures are cached as an empty key too, so the same stored text is neither tried nor
  // logged again until another takes its place.
  if (m_secret_cache && m_secret_cache->first == stored) return m_secret_cache->second;
  std::string plain;
  if (!SecretProtector::isProtected(stored)) {
    plain = stored;  // typed into the file by hand; sealed at the next save
  } else if (auto r = m_options.protector->unprotect(stored)) {
    plain = std::move(*r);
  } else {
    // The stored text is useless to anyone but its owner, yet it is still never logged.
    log::error("Error reading protected API key, using an empty key").err(r.error());
  }
  // A line break or NUL would end the key's request header and begin another one of the key's
  // choosing. Such a key is never sent, and never shown.
  if (plain.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    log::error("The API key holds a line break or NUL character, using an empty key");
    plain.clear();
  }
  m_secret_cache.emplace(stored, plain);
  return plain;
}

Config ConfigStore::GetConfig() {
  Config c;
  std::string stored_key;
  {
    // The inner block ends this lock before the key is decrypted and before the exclusive lock
    // below. A std::shared_mutex cannot be upgraded, so asking for the exclusive lock while still
    // holding this one would deadlock.
    std::shared_lock lock(m_mutex);
    c.server = asText(find(kServer));
    c.websocket_server = asText(find(kWebsocketServer));
    c.game_folder = asText(find(kGameFolder));
    c.auto_update = asBool(find(kAutoUpdate)).value_or(true);
    stored_key = asText(find(kSecretKey));
    c.game_cmd = asText(find(kGameCmd));
    c.log_level = asText(find(kLogLevel));
    c.log_file = asText(find(kLogPath));
  }
  // Reached when a layer holds a blank or non-text folder, since find stops there and does not go
  // on to the default. The fallback lies beside the executable, not in the settings folder, and
  // goes into this snapshot only, not into the layers.
  if (c.game_folder.empty()) {
    log::warn("Configured repo folder is set to blank, using local to executable");
    c.game_folder = pathText(m_options.executable_dir / "game_files");
  }
  c.secret_key = unprotectedKey(stored_key);
  std::unique_lock lock(m_mutex);
  m_current = c;
  return c;
}

fs::path ConfigStore::foundFile() {
  std::shared_lock lock(m_mutex);
  return m_found_file;
}

Result<void> ConfigStore::writeFile(const fs::path& path, int mode) {
  // Layers go in from lowest to highest, so later ones win: a limit of 500 in the file and 200
  // saved in this run writes 200. Defaults that nobody changed are written out too, and unknown
  // keys survive through m_read. Comments in the old file are lost, as the parser does not keep
  // them.
  toml::table table = m_defaults;
  for (const toml::table* layer : {&m_read, &m_saved}) {
    for (const auto& [key, node] : *layer) assignNode(table, std::string(key.str()), node);
  }
  std::ostringstream out;
  out << table << "\n";
  return platform::writeFileAtomic(path, out.str(), mode);
}

Result<void> ConfigStore::Save(const Config& record) {
  std::string stored_key;
  std::optional<Error> unprotected;
  // An empty key skips the sealing and is stored as empty text, which hides any key in the read
  // layer; this is how a key is removed.
  if (!record.secret_key.empty()) {
    if (auto sealed = m_options.protector->protect(record.secret_key)) {
      stored_key = std::move(*sealed);
    } else {
      log::error("Error protecting API key").err(sealed.error());
      // Like a save whose write fails, the values stay in force in memory; only the file, which
      // never holds the key in clear, is left as it was.
      unprotected = wrap("error protecting API key: ", sealed.error());
      stored_key = record.secret_key;
    }
  }

  // Held through persist, so two saves cannot interleave their layer changes or their file writes.
  std::unique_lock lock(m_mutex);
  m_current = record;
  m_saved.insert_or_assign(kServer, record.server);
  m_saved.insert_or_assign(kWebsocketServer, record.websocket_server);
  m_saved.insert_or_assign(kGameFolder, record.game_folder);
  m_saved.insert_or_assign(kAutoUpdate, record.auto_update);
  m_saved.insert_or_assign(kSecretKey, stored_key);
  m_saved.insert_or_assign(kGameCmd, record.game_cmd);
  m_saved.insert_or_assign(kLogLevel, record.log_level);
  m_saved.insert_or_assign(kLogPath, record.log_file);
  if (unprotected) return fail(*unprotected);
  return persist();
}

DownloadSettings ConfigStore::GetDownloadSettings() {
  std::shared_lock lock(m_mutex);
  DownloadSettings settings;
  // These keys have no entry in the default layer; when one is absent, the initial value in
  // DownloadSettings stands.
  if (const toml::node* node = find(kSpeedLimit)) {
    // value_exact does not convert, unlike asText, so "500" in quotes or 500.0 is refused with the
    // warning below and the limit stays at 0.
    const auto value = node->value_exact<int64_t>();
    if (value && *value >= 0 && *value <= kMaxSpeedLimitKib) {
      settings.speed_limit_kib = *value;
    } else {
      log::warn("The download speed limit in the settings is not a whole number of KiB/s from 0 to " +
                std::to_string(kMaxSpeedLimitKib) + "; downloading without a limit");
    }
  }
  if (const toml::node* node = find(kParallelDownloads)) {
    const auto value = node->value_exact<int64_t>();
    // 16 is accepted; 17 or 0 leaves the initial 4 in place, which the warning then reports.
    if (value && *value >= 1 && *value <= kMaxParallelDownloads) {
      settings.parallel_downloads = *value;
    } else {
      log::warn("The number of parallel downloads in the settings is not a whole number from 1 to " +
                std::to_string(kMaxParallelDownloads) + "; using " +
                std::to_string(settings.parallel_downloads));
    }
  }
  if (const toml::node* node = find(kChannel)) {
    const auto value = node->value_exact<std::string>();
    if (value && models::isChannelName(*value)) {
      settings.channel = *value;
    } else if (!value || !value->empty()) {
      // An empty channel does not get here, because that is what SaveDownloadSettings stores for
      // live; a malformed name or a value that is not text does.
      log::warn("The release channel in the settings is not a channel's name; updating from live");
    }
  }
  if (const toml::node* node = find(kShareStatistics)) {
    settings.share_statistics = asBool(node).value_or(true);
  }
  return settings;
}

// Keeps the order of the list and warns once, however many entries are dropped. A single address
// written without an array yields no hosts and the warning.
std::vector<std::string> ConfigStore::GetContentHosts() {
  std::shared_lock lock(m_mutex);
  std::vector<std::string> hosts;
  const toml::node* node = find(kContentHosts);
  if (!node) return hosts;
  const toml::array* list = node->as_array();
  bool skipped = !list;
  if (list) {
    for (const auto& item : *list) {
      const auto url = item.value_exact<std::string>();
      if (url && isWebAddress(*url)) {
        hosts.push_back(*url);
      } else {
        skipped = true;
      }
    }
  }
  if (skipped) log::warn("The settings name content hosts that are not http(s) addresses; leaving them out");
  return hosts;
}

namespace {

// Matches what sodium_bin2hex writes for 16 bytes, which is lower case; an id with capitals counts
// as damaged.
bool isInstallId(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string ConfigStore::InstallId() {
  std::lock_guard lock(m_install_id_mutex);
  if (!m_install_id.empty()) return m_install_id;
  // Read without m_mutex: m_settings_folder is set only in load, before create hands out the
  // store.
  const std::filesystem::path file = m_settings_folder / "install-id";
  // The second round serves the loser of a race: two launchers find no file, one creates it, the
  // other's exclusive creation fails, and its next round reads the first one's id. If both rounds
  // fail the id stays empty, and a later call tries again.
  for (int attempt = 0; attempt < 2 && m_install_id.empty(); ++attempt) {
    if (auto kept = platform::readFile(file)) {
      // The id is written with a newline, which would make 33 characters and fail isInstallId if
      // it stayed.
      std::string text = *kept;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (isInstallId(text)) {
        m_install_id = text;
        break;
      }
      log::warn("The install id in the settings folder is damaged; making a new one").str("file", pathText(file));
      (void)platform::removeFile(file);
    }
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    (void)platform::makeDirectories(m_settings_folder, 0700);
    // Made exclusively: of two launchers starting at once, both end up with the one kept.
    if (platform::createFileExclusive(file, std::string(hex) + "\n", 0644)) m_install_id = hex;
  }
  if (m_install_id.empty()) log::warn("No install id could be kept; this launcher is outside every staged rollout");
  return m_install_id;
}



// All checks come before the lock and the first assignment, so refused settings change neither
// memory nor the file. The ranges are those GetDownloadSettings accepts, so what is kept here is
// also read back.
Result<void> ConfigStore::SaveDownloadSettings(const DownloadSettings& settings) {
  if (settings.speed_limit_kib < 0 || settings.speed_limit_kib > kMaxSpeedLimitKib) {
    return fail("The download speed limit must be a whole number of KiB/s from 0 (no limit) to " +
                    std::to_string(kMaxSpeedLimitKib),
                ErrorKind::Invalid);
  }
  if (settings.parallel_downloads < 1 || settings.parallel_downloads > kMaxParallelDownloads) {
    return fail("The number of parallel downloads must be a whole number from 1 to " +
                    std::to_string(kMaxParallelDownloads),
                ErrorKind::Invalid);
  }
  if (!settings.channel.empty() && !models::isChannelName(settings.channel)) {
    return fail("A release channel's name is 1 to 32 letters, digits, \"-\" or \"_\"", ErrorKind::Invalid);
  }
  std::unique_lock lock(m_mutex);
  m_saved.insert_or_assign(kSpeedLimit, settings.speed_limit_kib);
  m_saved.insert_or_assign(kParallelDownloads, settings.parallel_downloads);
  m_saved.insert_or_assign(kChannel, settings.channel);
  m_saved.insert_or_assign(kShareStatistics, settings.share_statistics);
  return persist();
}

// Updates the known file in place, or makes a new one the first time. When it fails, the caller's
// values remain in m_saved and go out with the next successful save.
Result<void> ConfigStore::persist() {
  if (!m_found_file.empty()) {
    log::info("Updating existing config").str("file", pathText(m_found_file));
    // Keeps the permissions the file already has, for example 0600 set by its owner.
    if (auto r = writeFile(m_found_file, platform::fileMode(m_found_file).value_or(0644)); !r) {
      log::error("Error writing config file").err(r.error());
      return r;
    }
    return {};
  }

  log::info("Writing a new config");
  std::error_code ec;
  if (!fs::is_directory(m_settings_folder, ec)) {
    log::debug("Default config folder does not exist, creating it");
    if (auto r = platform::makeDirectory(m_settings_folder, 0755); !r) {
      log::error("Error creating config folder").err(r.error());
      return fail("error creating config folder " + pathText(m_settings_folder) + ": " +
                  r.error().text());
    }
  }
  const fs::path path = m_settings_folder / "config.toml";
  if (auto r = writeFile(path, 0644); !r) {
    log::error("Error writing config file").str("file", pathText(path)).err(r.error());
    return r;
  }
  // Reading the file back proves that it parses. Only then does m_found_file name it, so after a
  // failure the next save takes this path again.
  if (auto r = readFile(path); !r) {
    log::error("Error reading newly written config file").err(r.error()).str("file", pathText(path));
    return fail(wrap("error reading newly written config file: ", r.error()));
  }
  m_found_file = path;
  log::debug("Saved config file").str("file", pathText(m_found_file));
  return {};
}

}  // namespace orvo::config
