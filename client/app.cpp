#include "client/app.h"

#include <filesystem>

#include "client/build_info.h"
#include "client/logging/log.h"
#include "client/platform/files.h"

namespace orvo {

nlohmann::ordered_json toJson(const SystemInfo& info) {
  return {{"hostname", info.hostname}, {"os", info.os}, {"arch", info.arch}};
}

SystemInfo App::GetSystemInfo() const {
  return {platform::hostName(), std::string(build::kOsTag), std::string(build::kArchName)};
}

Result<std::string> App::dialog(shell::DialogKind kind, std::string title, std::string message) {
  shell::Shell* ctx = context();
  if (ctx == nullptr) return fail("no window to show a dialog in");
  return ctx->MessageDialog({.kind = kind, .title = std::move(title), .message = std::move(message)});
}

Result<void> App::SaveConfiguration(const config::Config& record) {
  const config::Config copy = record;
  // The key goes into a request header; a line break there would add headers of the page's
  // choosing to every request.
  if (copy.secret_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    const std::string text = "The API key must not contain line breaks or NUL characters";
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", text);
    return fail(text, ErrorKind::Invalid);
  }
  std::error_code ec;
  auto status = std::filesystem::status(copy.game_folder, ec);
  if (copy.game_folder.empty() || status.type() == std::filesystem::file_type::not_found) {
    const std::string text = "Game folder does not exist at " + copy.game_folder;
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", text);
    return fail(text, ErrorKind::NotFound);
  }
  if (auto saved = m_store.Save(copy); !saved) {
    (void)dialog(shell::DialogKind::Error, "Error saving configuration", saved.error().text());
    return saved;
  }
  return {};
}

std::string App::SelectDirectory() {
  shell::Shell* ctx = context();
  Result<std::string> chosen =
      ctx ? ctx->OpenDirectoryDialog("Select a folder") : fail("no window to show a picker in");
  if (!chosen) {
    log::error("Error selecting directory").err(chosen.error());
    (void)dialog(shell::DialogKind::Error, "Error selecting directory",
                 "Error: " + chosen.error().text());
    return "";
  }
  return *chosen;
}

}  // namespace orvo
