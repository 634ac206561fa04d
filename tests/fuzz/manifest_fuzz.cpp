// A release's manifest as the service serves it, and the installed version.json read back from
// the game folder.

#include <cstdlib>

#include "models/version_info.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  const std::string_view input = fuzz::text(data, size);
  if (auto served = models::parseVersionInfo(input)) {
    // What the launcher keeps as version.json is read back as the same release.
    auto again = models::parseVersionInfo(models::toJsonText(*served));
    if (!again || *again != *served)
      fuzz::fault("a manifest kept as version.json reads back as another");
  }
  static const auto folder = fuzz::scratch() / "game";
  fuzz::clearFolder(folder);
  fuzz::writeFile(folder / "version.json", input);
  (void)models::loadLocalVersion(folder);
  return 0;
}
