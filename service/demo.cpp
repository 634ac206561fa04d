/*
 * Writes two small release folders to disk and has the store publish them, skipping a target that
 * already has a release. publishDemo builds both under one staging folder, which it clears before
 * it starts and again after it succeeds. The contents are fixed texts and the output of two
 * generators with fixed seeds, so they do not differ from run to run, apart from the launcher's
 * version, which the caller chooses.
 */
#include "service/demo.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "service/release_store.h"

namespace orvo::service {
namespace fs = std::filesystem;
namespace {

// Binary mode keeps the bytes exactly as given, and the mode is set after writing, so the
// process's umask does not affect it.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The raw string needs its SH delimiter because the script itself contains a closing bracket
// followed by a quote, which would end a plain raw string. The script changes to its own folder
// first, so its relative paths work wherever it is started from.
constexpr const char* kGame = R"SH(#!/bin/sh
# Tolvenar (demo build): prints a few lines on both streams; exits with an error when crash.txt
# lies beside it, so the crash report flow can be tried.
cd "$(dirname "$0")"
echo "Tolvenar demo build starting"
echo "Loading maps from data/maps"
for map in data/maps/*.map; do echo "  loaded $map"; done
echo "Renderer: software" >&2
sleep 2
if [ -f crash.txt ]; then
  echo "Fatal: $(cat crash.txt)" >&2
  exit 3
fi
echo "Goodbye"
)SH";

constexpr const char* kGameChangelog = R"(# Tolvenar changelog

## 1.2.0
- New map: **Glass Dunes**, with a day/night cycle.
- Faster loading of large maps -- about 30% on spinning disks.
- Fixed the crash when a controller was unplugged mid-game.

| Area | Change |
|------|--------|
| Audio | Rewritten mixer |
| Net | Lower latency |

## 1.1.0
- First public test build. See https://tolvenar.example/news for details.
)";

constexpr const char* kLauncherChangelog = R"(# Orvo Updater Client changelog

## 0.1.0
- Keeps Tolvenar up to date, with live progress.
- Starts the game and offers crash reports.
- Settings page with a sealed API key.
)";

// Demo data that travels as a game's does: maps shrink as text and tables do, a texture is
// compressed already. Always the same bytes, so that a demo published twice is the same release.
std::string mapText(std::size_t size, std::uint32_t seed) {
  static constexpr std::array<std::string_view, 12> kWords = {"dune ", "harbor ", "spawn ", "tile ", "wall ",
                                                              "gate ", "tower ", "sand ", "water ", "path ",
                                                              "chest ", "torch\n"};
  std::string out;
  // The longest word has 7 characters, so the loop passes `size` by 6 at most and the text never
  // outgrows this reservation; resize then cuts the last word to fit.
  out.reserve(size + 8);
  // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on every platform.
  // The upper bits pick the word, as the low bits of such a generator repeat quickly. Seed 1 gives
  // x = 1103527590, whose upper half is 16838; modulo 12 that is 2, so the text begins with "spawn
  // ".
  std::uint32_t x = seed;
  while (out.size() < size) out += kWords[((x = x * 1103515245 + 12345) >> 16) % kWords.size()];
  out.resize(size);
  return out;
}

// Takes the top byte of each step, which leaves a compressor next to nothing to find. Seed 3
// starts with 3310558080 >> 24 = 197.
std::string textureBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return out;
}

}  // namespace

Result<void> publishDemo(ReleaseStore& store, const DemoOptions& options) {
  std::error_code ec;
  const fs::path staging = options.data / "demo-staging";
  // Files left by an interrupted run would otherwise be published with the new ones.
  fs::remove_all(staging, ec);

  if (!store.latest("tolvenar")) {
    const fs::path game = staging / "tolvenar";
    write(game / "tolvenar.exe", kGame, fs::perms(0755));
    write(game / "CHANGELOG.md", kGameChangelog);
    write(game / "data" / "maps" / "glass-dunes.map", mapText(200000, 1));
    write(game / "data" / "maps" / "harbor.map", mapText(150000, 2));
    write(game / "data" / "textures" / "sky.bin", textureBytes(300000, 3));
    write(game / "docs" / "read me.txt", "Tolvenar demo content, made by the update service.\n");
    auto published = store.publish({.target = "tolvenar", .version = "1.2.0", .folder = game, .signing_key = options.signing_key});
    if (!published) return fail(published.error());
  }
  // Checked apart from the game, so a run that got no further than the game is completed by the
  // next one.
  if (!store.latest("orvo-updater-client")) {
    const fs::path launcher = staging / "launcher";
    write(launcher / "CHANGELOG.md", kLauncherChangelog);
    auto published = store.publish(
        {.target = "orvo-updater-client", .version = options.launcher_version, .folder = launcher,
         .signing_key = options.signing_key});
    if (!published) return fail(published.error());
  }
  // A failed publish returns before this point and leaves its files for the next run's first step
  // to clear.
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace orvo::service
