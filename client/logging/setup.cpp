/*
 * Applies the log settings, taken from one copy of the configuration. The destination is set
 * before the level is parsed, so a bad level is reported in the chosen place.
 */
#include "client/logging/setup.h"

#include <spdlog/sinks/sink.h>

#include "base/path_text.h"
#include "base/logging/log.h"

namespace orvo::log {

Result<void> setupLogging(config::ConfigStore& store) {
  const config::Config cfg = store.GetConfig();
  std::shared_ptr<spdlog::sinks::sink> file;
  std::string path = cfg.log_file;
  if (path.empty()) {
    path = pathText(store.executableDir() / "log.json");
    debug("log-file is empty, using " + path);
  }
  if (path != "stdout") {
    if (auto opened = openFileSink(path)) {
      file = std::move(*opened);
    } else {
      // Logged before the switch below, so it goes to the destination in use until now; file stays
      // null, which selects standard output.
      error("Error opening log file, logging to stdout only").err(opened.error());
    }
  }
  if (file) {
    setDestination(std::move(file), Format::Json);
  } else {
    setDestination(makeFdSink(1), Format::Console);
  }
  if (auto level = parseLevel(cfg.log_level)) {
    setMinLevel(*level);
  } else {
    error("Error parsing log level, setting to info").err(level.error());
    setMinLevel(static_cast<std::int8_t>(Level::Info));
  }
  return {};
}

}  // namespace orvo::log
