// The launcher's entry: the start-up order is spelled out here, once.

#include <cstdio>
#include <string>
#include <vector>

#include "client/app.h"
#include "client/build_info.h"
#include "client/command_line.h"
#include "client/config/config.h"
#include "client/logging/log.h"
#include "client/logging/setup.h"
#include "client/platform/files.h"

using namespace orvo;

int main(int argc, char** argv) {
  // Settings store: the executable directory first, everything else lies beside it.
  auto exe = platform::executablePath();
  if (!exe) log::fatal("Error getting path of current executable").err(exe.error());
  auto protector = config::makePlatformProtector(config::userSecretFolder());
  auto store = config::ConfigStore::create({
      .executable_dir = exe->parent_path(),
      .settings_base = config::settingsBaseFromEnvironment(),
      .default_server = ORVO_DEFAULT_SERVER,
      .default_websocket_server = ORVO_DEFAULT_WEBSOCKET_SERVER,
      .protector = protector.get(),
  });

  const std::string arch_tag = build::serviceArchTag(build::kArchName);
  const std::string version = build::launcherVersion(build::kBuiltVersion);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? exe->filename().string() : "orvo-updater-client";
  auto command_line = parseCommandLine(args);
  if (!command_line) {
    std::fprintf(stderr, "%s\n%s", command_line.error().text().c_str(), usageText(program).c_str());
    return 2;
  }
  if (command_line->help) {
    std::fputs(usageText(program).c_str(), stdout);
    return 0;
  }

  if (auto r = log::setupLogging(*store); !r) {
    std::printf("Error setting up logging: %s\n", r.error().text().c_str());
    return 0;
  }

  App app(*store);
  (void)app;
  (void)arch_tag;
  (void)version;
  std::fputs("Error: no desktop shell in this build\n", stderr);
  return 0;
}
