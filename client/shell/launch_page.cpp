#include "client/shell/launch_page.h"

#include "base/html_text.h"
#include "base/path_text.h"
#include "base/platform/files.h"

namespace orvo::shell {

Result<std::filesystem::path> writeLaunchPage(const std::filesystem::path& folder,
                                              const std::string& address) {
  // The folder is also the browser's profile: one another user made, or a link to theirs, would
  // let them read the page's secret or plant what the browser runs.
  if (auto made = platform::makePrivateFolder(folder); !made) return fail(made.error());
  const std::filesystem::path page = folder / "open-launcher.html";
  // The address is the launcher's own (a loopback address and hex), but escaped all the same.
  std::string target;
  appendEscapedHtml(target, address);
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
      "content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\"><title>Orvo Updater Client</title>"
      "<style>html{background:#121212}</style></head><body></body></html>\n";
  if (auto written = platform::writeFileAtomic(page, html, 0600); !written)
    return fail(written.error());
  return page;
}

std::string fileAddress(const std::filesystem::path& file) {
  std::string path = genericPathText(file);
  if (!path.starts_with('/')) path.insert(0, "/");  // C:/... on Windows
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type matters: bytes of 0x80 and up would be negative as a signed char, and c >> 4
  // would then index outside kHex. A space (0x20) comes out as %20.
  for (const unsigned char c : path) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/:").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace orvo::shell
