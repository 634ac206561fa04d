/*
 * Finds the changelog of the game or the launcher, reads it and renders its Markdown to HTML. A
 * missing file is a normal result with a short placeholder text, while a path that cannot be
 * checked or read is an error.
 */
#include "base/path_text.h"
#include "base/logging/log.h"
#include "client/markdown/render.h"
#include "base/platform/files.h"
#include "client/update/updater.h"

namespace orvo {

Result<std::string> Updater::GetChangelogHTML(const std::string& target) {
  log::debug("Fetching changelog HTML").str("target", target);
  std::filesystem::path folder;
  if (target == "game") {
    folder = pathFromText(m_options.store->GetConfig().game_folder);
  } else if (target == "launcher") {
    folder = m_options.executable_dir;
  } else {
    log::warn("Invalid target requested for changelog").str("target", target);
    return fail("invalid target for changelog: " + target, ErrorKind::Invalid);
  }
  const std::filesystem::path path = folder / "CHANGELOG.md";
  log::debug("Looking for changelog file").str("path", pathText(path));
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Tested before ec, since a not-found status can come with ec set as well.
  if (status.type() == std::filesystem::file_type::not_found) {
    // The library also says "not found" when a file stands where a folder on the way should be;
    // that is an error to report, not a missing changelog.
    std::filesystem::path above = path.parent_path();
    std::error_code above_ec;
    // Climbs to the nearest thing that exists. If /a/b is missing and /a is a folder, the climb
    // ends at /a and the placeholder is returned; if /a/b is a file, it ends there and an error
    // follows. The root is its own parent, which stops the loop.
    while (!above.empty() && above != above.parent_path() &&
           std::filesystem::status(above, above_ec).type() == std::filesystem::file_type::not_found) {
      above = above.parent_path();
    }
    if (above.empty() || std::filesystem::is_directory(above, above_ec)) {
      log::info("Changelog file not found.").str("path", pathText(path));
      return std::string("<p>Changelog file not found.</p>");
    }
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    Error e("stat " + pathText(path) + ": " + ec.message(), ErrorKind::Io);
    log::error("Error checking for changelog file").err(e).str("path", pathText(path));
    return fail(e);
  }
  auto text = platform::readFile(path);
  if (!text) {
    log::error("Error reading changelog file").err(text.error()).str("path", pathText(path));
    return fail(text.error());
  }
  std::string html = markdown::renderHtml(*text);
  log::debug("Successfully rendered changelog HTML").str("target", target);
  return html;
}

}  // namespace orvo
