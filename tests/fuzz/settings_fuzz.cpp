// The settings file (config.toml) as the launcher finds it in its settings folder at start, read
// into the values the pages and the updates use.

#include "client/config/config.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  static const auto root = fuzz::scratch() / "settings";
  static const auto protector = config::makePlatformProtector(fuzz::scratch() / "secret");
  const auto folder = root / "orvo-updater-client";
  fuzz::clearFolder(folder);
  fuzz::writeFile(folder / "config.toml", fuzz::text(data, size));
  auto store = config::ConfigStore::create({.executable_dir = root,
                                            .settings_base = root.string(),
                                            .default_server = "http://127.0.0.1:47800",
                                            .default_websocket_server = "ws://127.0.0.1:47800",
                                            .protector = protector.get()});
  (void)config::toJson(store->GetConfig());
  (void)store->GetDownloadSettings();
  (void)store->GetContentHosts();
  return 0;
}
