// A page's message to the bridge and the JSON arguments of the calls that read them: the
// settings record, the download controls and the list of files to update.

#include "client/config/config.h"
#include "client/shell/bridge.h"
#include "models/version_info.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace orvo;
using Json = shell::Bridge::Json;

Result<Json> fromVoid(bool ok) {
  return ok ? Result<Json>(Json(nullptr)) : Result<Json>(fail("refused"));
}

shell::Bridge& bridge() {
  static shell::Bridge made;
  static const bool bound = [] {
    // The calls bound as the launcher binds them, their arguments read by the same readers.
    made.bind("App", "SaveConfiguration", [](const Json& args) {
      return fromVoid(config::configFromJson(args.empty() ? Json() : args[0]).has_value());
    });
    made.bind("Updater", "DownloadAndUpdate", [](const Json& args) {
      if (!args.empty()) (void)args.at(0).get<std::string>();
      return fromVoid(models::fileListFromJson(args.size() > 1 ? args[1] : Json()).has_value());
    });
    made.bind("Updater", "GetRemoteVersion", [](const Json& args) -> Result<Json> {
      return args.empty() ? std::string() : args.at(0).get<std::string>();
    });
    return true;
  }();
  (void)bound;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quietLog();
  // The shell's own messages (a dialog's answer) are those of type "dialog".
  (void)bridge().answer(fuzz::text(data, size), [](const Json& message) {
    return message.contains("type") && message["type"] == "dialog";
  });
  return 0;
}
