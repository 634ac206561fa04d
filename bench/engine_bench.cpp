// Measures the update engine: checking an installed game against its manifest, and a full update
// from the update service. Prints seconds and the process's peak memory.
//   orvo-engine-bench check  MANIFEST GAME_DIR
//   orvo-engine-bench recheck MANIFEST GAME_DIR  (the second check of an unchanged install)
//   orvo-engine-bench update SERVER KEY GAME_DIR   (ORVO_BENCH_UPDATE_ONLY: seconds and CPU time
//                                                  of the transfer alone; ORVO_BENCH_PAUSE_MS: the
//                                                  player pauses after that long and resumes a
//                                                  second later; ORVO_CA_FILE: the service's CA)
//   orvo-engine-bench game-output GAME_DIR GAME_CMD LOG_FILE   (a run of the game, its output
//                                                               logged as the launcher logs it)
//   orvo-engine-bench fetch-latest SERVER KEY [ROOT_FILE]   (the latest manifest fetched, and with
//                                                          a trusted root verified against the
//                                                          signed metadata, fetched afresh)
//   orvo-engine-bench decode-hash DATA_DIR   (every compressed form the service keeps, decoded and
//                                             hashed as a launcher does, on one thread: seconds,
//                                             MiB in the objects, MiB decoded)
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "client/config/config.h"
#include "client/game/launcher.h"
#include "base/logging/log.h"
#include "client/logging/setup.h"
#include "base/platform/files.h"
#include "base/sha256.h"
#include "client/update/frame_decoder.h"
#include "models/packed_form.h"
#include "client/update/updater.h"

using namespace orvo;

namespace {

// User and system time of the process so far.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Setup {
  std::filesystem::path base = std::filesystem::temp_directory_path() / ("orvo-bench-" + std::to_string(::getpid()));
  std::unique_ptr<config::SecretProtector> protector = config::makePlatformProtector(base / "keys");
  std::unique_ptr<config::ConfigStore> store;
  std::unique_ptr<Updater> updater;

  Setup(const std::string& server, const std::string& key, const std::string& game,
        const std::string& more = "log-level = 'warn'\n", const std::string& root = "") {
    std::filesystem::create_directories(base / "orvo-updater-client");
    (void)platform::writeFileAtomic(base / "orvo-updater-client" / "config.toml",
                                    "server = '" + server + "'\nsecret-key = '" + key +
                                        "'\ngame-folder = '" + game + "'\n" + more,
                                    0600);
    store = config::ConfigStore::create({.executable_dir = base, .settings_base = base.string(), .protector = protector.get()});
    const char* ca_file = std::getenv("ORVO_CA_FILE");
    updater = Updater::NewUpdater({.store = store.get(), .version = "bench", .platform = {"linux", "x86_64"},
                                   .http = {.ca_file = ca_file ? ca_file : ""}, .executable_dir = base,
                                   .trusted_root = root});
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  orvo::log::setMinLevel(static_cast<std::int8_t>(orvo::log::Level::Warn));
  const std::string mode = argc > 1 ? argv[1] : "";
  auto start = std::chrono::steady_clock::now();
  double cpu_start = 0;
  std::size_t count = 0;
  if ((mode == "check" || mode == "recheck") && argc == 4) {
    Setup setup("http://127.0.0.1:1", "", argv[3]);
    auto manifest = models::parseVersionInfo(platform::readFile(argv[2]).value()).value();
    setup.updater->storeRemote(kGameTarget, manifest);
    if (mode == "recheck") {
      // The first check hashes every file and keeps the install record; only the second is timed.
      if (auto first = setup.updater->GetFilesToUpdate(kGameTarget); !first) {
        std::fprintf(stderr, "%s\n", first.error().text().c_str());
        return 1;
      }
      start = std::chrono::steady_clock::now();
    }
    auto listed = setup.updater->GetFilesToUpdate(kGameTarget);
    if (!listed) {
      std::fprintf(stderr, "%s\n", listed.error().text().c_str());
      return 1;
    }
    count = listed->size();
  } else if (mode == "update" && argc == 5) {
    // ORVO_BENCH_SPEED_LIMIT_KIB and ORVO_BENCH_PARALLEL: the player's download speed limit and
    // transfers at once for this run.
    std::string settings = "log-level = 'warn'\n";
    if (const char* limit = std::getenv("ORVO_BENCH_SPEED_LIMIT_KIB")) {
      settings += std::string("download-speed-limit = ") + limit + "\n";
    }
    if (const char* parallel = std::getenv("ORVO_BENCH_PARALLEL")) {
      settings += std::string("parallel-downloads = ") + parallel + "\n";
    }
    Setup setup(argv[2], argv[3], argv[4], settings);
    std::filesystem::create_directories(argv[4]);
    if (auto r = setup.updater->CheckUpdatesFor(kGameTarget); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    auto files = setup.updater->GetFilesToUpdate(kGameTarget).value();
    count = files.size();
    // ORVO_BENCH_UPDATE_ONLY: the seconds reported are those of the transfer, not of the check
    // of the installed files before it.
    if (std::getenv("ORVO_BENCH_UPDATE_ONLY")) {
      start = std::chrono::steady_clock::now();
      cpu_start = cpuSeconds();
    }
    // A pause is what the launcher's page does: the update is cancelled (what arrived is kept)
    // and, on resume, the files still to update are listed again and updated.
    std::jthread pause;
    if (const char* ms = std::getenv("ORVO_BENCH_PAUSE_MS")) {
      pause = std::jthread([&setup, ms = std::atoi(ms)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        setup.updater->CancelUpdate(kGameTarget);
      });
    }
    auto updated = setup.updater->DownloadAndUpdate(kGameTarget, files);
    if (pause.joinable()) pause.join();
    if (!updated && std::getenv("ORVO_BENCH_PAUSE_MS")) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto rest = setup.updater->GetFilesToUpdate(kGameTarget);
      updated = rest ? setup.updater->DownloadAndUpdate(kGameTarget, *rest) : Result<void>(fail(rest.error()));
    }
    if (!updated) {
      std::fprintf(stderr, "%s\n", updated.error().text().c_str());
      return 1;
    }
  } else if (mode == "decode-hash" && argc == 3) {
    // The objects are read first: only decoding and hashing are timed, in the pieces a transfer
    // hands over.
    struct Object {
      models::PackedForm form;
      std::string bytes;
    };
    std::vector<Object> objects;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(argv[2]) / "blobs")) {
      if (entry.path().extension() != ".packed" || entry.file_size() == 0) continue;
      auto form = models::parsePackedForm(platform::readFile(entry.path()).value()).value();
      auto bytes = platform::readFile(entry.path().parent_path().parent_path() / form.object.substr(0, 2) / form.object);
      objects.push_back({std::move(form), std::move(bytes).value()});
    }
    std::uint64_t stored = 0;
    std::uint64_t decoded = 0;
    start = std::chrono::steady_clock::now();
    for (const auto& object : objects) {
      Sha256 hash;
      FrameDecoder decoder(object.form.frames, "bench", [&](std::string_view chunk, std::uint32_t) -> Result<void> {
        hash.update(chunk);
        decoded += chunk.size();
        return {};
      });
      constexpr std::size_t kPiece = 16 * 1024;
      for (std::size_t at = 0; at < object.bytes.size(); at += kPiece) {
        if (auto fed = decoder.feed(std::string_view(object.bytes).substr(at, kPiece)); !fed) {
          std::fprintf(stderr, "%s\n", fed.error().text().c_str());
          return 1;
        }
      }
      (void)hash.hexDigest();
      stored += object.bytes.size();
      ++count;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %.1f %.1f\n", seconds, static_cast<double>(stored) / (1 << 20),
                static_cast<double>(decoded) / (1 << 20));
    return 0;
  } else if (mode == "fetch-latest" && (argc == 4 || argc == 5)) {
    // The check's own step: the latest manifest, and with a root its signed metadata from nothing
    // (a first start) and its verification. The installed files are not looked at.
    const std::string root = argc == 5 ? platform::readFile(argv[4]).value() : "";
    Setup setup(argv[2], argv[3], (std::filesystem::temp_directory_path() / "orvo-bench-no-game").string(),
                "log-level = 'warn'\n", root);
    start = std::chrono::steady_clock::now();
    std::string text;
    // ORVO_BENCH_RAW: the manifest's bytes only, not read into records (what a TUF client that
    // downloads it as a target does).
    const bool raw = std::getenv("ORVO_BENCH_RAW") != nullptr;
    Result<models::VersionInfo> latest = models::VersionInfo{};
    if (raw) {
      auto bytes = setup.updater->service().downloadFile(kGameTarget, "version.json");
      if (bytes) text = std::move(*bytes);
      else latest = fail(bytes.error());
    } else {
      latest = setup.updater->service().getLatestVersionInfo(kGameTarget, &text);
    }
    if (!latest) {
      std::fprintf(stderr, "%s\n", latest.error().text().c_str());
      return 1;
    }
    if (!root.empty()) {
      auto trust = ReleaseTrust::create({.built_in_root = root,
                                          .folder = setup.base / "tuf",
                                          .fetch = [&](const std::string& name, std::size_t limit) {
                                            return setup.updater->service().downloadSignedMetadata(
                                                name, limit, std::chrono::seconds(60));
                                          },
                                          .now = [] { return std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()); }});
      auto verified = trust ? (*trust)->refresh() : Result<void>(fail(trust.error()));
      if (verified) verified = (*trust)->checkOffered(kGameTarget, "", text);
      if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().text().c_str());
        return 1;
      }
    }
    count = latest->files ? latest->files->size() : 0;
  } else if (mode == "game-output" && argc == 5) {
    Setup setup("http://127.0.0.1:1", "", argv[2],
                std::string("game-cmd = '") + argv[3] + "'\nlog-level = 'debug'\nlog-file = '" + argv[4] + "'\n");
    if (auto r = log::setupLogging(*setup.store); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    GameSupervisor supervisor({.store = setup.store.get(), .emit_ready = [](bool) {}, .on_error_exit = [] {}});
    if (auto r = supervisor.LaunchGame(); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (supervisor.running());
    count = 1;
  } else {
    std::fprintf(stderr,
                 "usage: %s check|recheck MANIFEST GAME_DIR | update SERVER KEY GAME_DIR | game-output GAME_DIR "
                 "GAME_CMD LOG_FILE | fetch-latest SERVER KEY [ROOT_FILE] | decode-hash DATA_DIR\n",
                 argv[0]);
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s, %zu files listed, peak %ld KiB, cpu %.3f s\n", seconds, count, peakKiB(), cpuSeconds() - cpu_start);
  return 0;
}
