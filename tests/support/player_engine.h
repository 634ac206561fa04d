#pragma once

// A launcher's update engine over a temporary layout, driven as the player's buttons drive it,
// for tests that update from a real service.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/tuf/metadata.h"
#include "client/shell/fake_shell.h"
#include "client/update/updater.h"
#include "tests/support/store_layout.h"
#include "tests/support/temp_dir.h"

namespace orvo::test {

namespace fs = std::filesystem;

// Every file below `folder` with its content: what is installed. (Files that arrived whole and
// checked are kept aside, hidden, for the next update; they are not installed.)
inline std::map<std::string, std::string> installed(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = pathText(entry.path().lexically_relative(folder));
    if (entry.is_regular_file() && name.find(".orvo-resume-") == std::string::npos) {
      out[name] = readText(entry.path());
    }
  }
  return out;
}

// A result that was meant to succeed, with its error when it did not.
inline ::testing::AssertionResult succeeded(const Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

// A launcher's engine that trusts `root` (none: one built without signed metadata), with its game
// folder at <root folder>/game.
struct PlayerEngine : LayoutStore {
  PlayerEngine(const fs::path& dir, const std::string& server, const std::string& key, std::string root)
      : LayoutStore(dir, "server = '" + server + "'\nsecret-key = '" + key + "'\ngame-folder = '" +
                             pathText(dir / "game") + "'\n"),
        game(dir / "game"),
        trusted_root(std::move(root)) {
    fs::create_directories(game);
    reopen();
  }
  // A later start of the launcher: only what it kept in its settings folder carries over.
  void reopen() {
    updater = Updater::NewUpdater(
        {.store = store.get(),
         .version = "0.1.0-1",
         .platform = {"linux", "x86_64"},
         .http = {.ca_file = ca_file},
         .executable_dir = layout.exe_dir(),
         .trusted_root = trusted_root,
         .metadata_deadline = metadata_deadline,
         .start_helper =
             [this](const fs::path& helper, const std::string&, const std::string&) {
               helper_started = helper;
               return Result<void>{};
             },
         .exit_process = [this](int status) { exit_status = status; },
         .report_health = [this](models::HealthEvent e) { reported.push_back(std::move(e)); }});
    updater->setContext(&shell);
  }
  // What the player's "Check for updates" and then "Update" do.
  Result<void> update() {
    if (auto checked = updater->CheckUpdatesFor(kGameTarget); !checked) return checked;
    auto files = updater->GetFilesToUpdate(kGameTarget);
    if (!files) return fail(files.error());
    if (files->empty()) return {};
    return updater->DownloadAndUpdate(kGameTarget, *files);
  }
  std::string version() { return updater->GetLocalVersionString(kGameTarget); }
  std::int64_t keptRootVersion() {
    auto e = tuf::readEnvelope(readText(store->settingsFolder() / "tuf" / "root.json"), "root");
    return e ? e->version : 0;
  }

  fs::path game;
  std::string trusted_root;
  std::string ca_file;  // a test authority the service's certificate is signed by
  // Long enough for a machine under load; a test of a trickling service shortens it.
  std::chrono::seconds metadata_deadline{60};
  fs::path helper_started;  // the launcher's own update: the helper it would have started
  int exit_status = -1;
  std::vector<models::HealthEvent>
      reported;  // the statistics of each update, as the launcher would share them
  shell::FakeShell shell;
  std::unique_ptr<Updater> updater;
};

}  // namespace orvo::test
