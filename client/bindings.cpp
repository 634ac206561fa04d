#include "client/bindings.h"

namespace orvo {
namespace {

using nlohmann::json;

Result<json> ok(json value = nullptr) { return value; }

Result<json> fromVoid(const Result<void>& r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

}  // namespace

void bindApp(shell::Bridge& bridge, App& app) {
  bridge.bind("App", "GetConfiguration",
              [&app](const json&) { return ok(config::toJson(app.GetConfiguration())); });
  bridge.bind("App", "SaveConfiguration", [&app](const json& args) -> Result<json> {
    auto record = config::configFromJson(args.empty() ? json() : args[0]);
    if (!record) return fail(record.error());
    return fromVoid(app.SaveConfiguration(*record));
  });
  bridge.bind("App", "SelectDirectory", [&app](const json&) { return ok(app.SelectDirectory()); });
  bridge.bind("App", "GetSystemInfo",
              [&app](const json&) { return ok(toJson(app.GetSystemInfo())); });
}

}  // namespace orvo
