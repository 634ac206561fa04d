#pragma once

// How the browser shell's entry page differs when a browser window of the launcher's own shows
// it, instead of a tab that the user opened.

#include <string>
#include <string_view>

#include "client/shell/window_options.h"

namespace orvo::shell {

// The packed entry page with the window's title in place of its own and the window's
// background colour on the document until the pages paint theirs.
[[nodiscard]] std::string windowEntryPage(std::string_view index, std::string_view title,
                                          Rgba background);

// True for the addresses that a link may hand to the system's browser: http and https only, so
// a page can never make the launcher open a local file or start a program through a scheme.
[[nodiscard]] bool isOutsideLink(std::string_view address);

}  // namespace orvo::shell
