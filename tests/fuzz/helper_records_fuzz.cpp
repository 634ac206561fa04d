// What the update helper reads back from the launcher's folder after a restart or a crash: the
// journal of a swap cut off halfway (which it undoes) and the launcher's hand-off record. The
// first byte picks the file; the rest is its content. Whatever the journal says, undoing it
// touches nothing outside the launcher's folder.

#include <cstdlib>

#include "client/update/launcher_swap.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  if (size < 1) return 0;
  static const fs::path root = fuzz::scratch() / "helper";
  const fs::path folder = root / "launcher";
  const fs::path state = folder / launcher_swap::kStateFolder;
  const fs::path outside = root / "outside";
  fuzz::clearFolder(root);
  fs::create_directories(state);
  fs::create_directories(outside / "aside-1");
  fs::create_directories(state / "aside-1");
  // The same names outside and inside, so that a journal that leads out finds something to move.
  for (const fs::path& dir : {outside, outside / "aside-1", folder, state / "aside-1"}) {
    fuzz::writeFile(dir / "orvo-updater-client", "launcher");
    fuzz::writeFile(dir / "version.json", "{}");
  }
  const std::string_view content = fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    fuzz::writeFile(state / "handoff", content);
    (void)launcher_swap::handedOver(folder, outside, 42);
  } else {
    fuzz::writeFile(state / "journal", content);
    (void)launcher_swap::recoverInterrupted(folder);
  }
  for (const fs::path& dir : {outside, outside / "aside-1"}) {
    for (const char* name : {"orvo-updater-client", "version.json"}) {
      std::error_code ec;
      if (!fs::is_regular_file(dir / name, ec))
        fuzz::fault("undoing the journal moved a file outside the launcher's folder");
    }
  }
  return 0;
}
