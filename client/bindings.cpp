/*
 * Registers the handlers through which the pages reach App, GameSupervisor and Updater. A handler
 * picks its arguments out of a JSON array, calls the bound object and turns the outcome into JSON
 * or an error. ok and fromVoid cover the common shapes: a value, null for a success with nothing
 * to tell, or the error passed on. The lambdas hold the objects by reference, so these must live
 * as long as the bridge can call them.
 */
#include "client/bindings.h"

namespace orvo {
namespace {

using json = nlohmann::ordered_json;

// The default makes ok() answer null, which suits a call with nothing to report, such as
// CancelUpdate.
Result<json> ok(json value = nullptr) { return value; }

Result<json> fromVoid(const Result<void>& r) {
  if (!r) return fail(r.error());
  return json(nullptr);
}

}  // namespace

void bindApp(shell::Bridge& bridge, App& app) {
  // The reply includes secret-key. The page has to send it back on saving, because configFromJson
  // leaves an absent key at Config's default instead of the stored value.
  bridge.bind("App", "GetConfiguration",
              [&app](const json&) { return ok(config::toJson(app.GetConfiguration())); });
  bridge.bind("App", "SaveConfiguration", [&app](const json& args) -> Result<json> {
    // A call without arguments passes null, which configFromJson refuses as not being an object,
    // so the empty array is not indexed.
    auto record = config::configFromJson(args.empty() ? json() : args[0]);
    if (!record) return fail(record.error());
    return fromVoid(app.SaveConfiguration(*record));
  });
  bridge.bind("App", "GetDownloadSettings", [&app](const json&) { return ok(app.GetDownloadSettings()); });
  bridge.bind("App", "SaveDownloadSettings", [&app](const json& args) {
    return fromVoid(app.SaveDownloadSettings(args.empty() ? json() : args[0]));
  });
  bridge.bind("App", "SelectDirectory", [&app](const json&) { return ok(app.SelectDirectory()); });
  bridge.bind("App", "GetSystemInfo",
              [&app](const json&) { return ok(toJson(app.GetSystemInfo())); });
  bridge.bind("App", "StartWarnings", [&app](const json&) { return ok(json(app.StartWarnings())); });
}

void bindGame(shell::Bridge& bridge, GameSupervisor& supervisor) {
  // Registered under "App" although the supervisor answers, so the pages find these methods beside
  // App's own.
  bridge.bind("App", "GameIsReady", [&supervisor](const json&) -> Result<json> {
    auto ready = supervisor.GameIsReady();
    if (!ready) return fail(ready.error());
    // Whatever the check found is sent as a success; an error means the check itself failed.
    return json(*ready);
  });
  bridge.bind("App", "GameIsRunning", [&supervisor](const json&) { return ok(json(supervisor.running())); });
  bridge.bind("App", "LaunchGame", [&supervisor](const json&) -> Result<json> {
    auto launched = supervisor.LaunchGame();
    if (!launched) return fail(launched.error());
    return json(nullptr);
  });
}

void bindUpdater(shell::Bridge& bridge, Updater& updater) {
  // The first argument as text, or empty text when there is none. The handlers below capture this
  // helper by value because they outlive this function's locals.
  auto target = [](const json& args) { return args.empty() ? std::string() : args.at(0).get<std::string>(); };
  bridge.bind("Updater", "CheckIfGameFolderExists", [&updater](const json&) -> Result<json> {
    auto r = updater.CheckIfGameFolderExists();
    if (!r) return fail(r.error());
    return json(*r);
  });
  bridge.bind("Updater", "PrepareGameFolder", [&updater](const json&) { return fromVoid(updater.PrepareGameFolder()); });
  bridge.bind("Updater", "CheckUpdatesFor", [&updater, target](const json& args) {
    return fromVoid(updater.CheckUpdatesFor(target(args)));
  });
  bridge.bind("Updater", "GetRemoteVersion", [&updater, target](const json& args) {
    return ok(models::toJson(updater.GetRemoteVersion(target(args))));
  });
  bridge.bind("Updater", "GetLocalVersionString", [&updater, target](const json& args) {
    return ok(updater.GetLocalVersionString(target(args)));
  });
  // An empty list reaches the page as null.
  auto fileList = [](const Result<std::vector<models::FileInfo>>& files) -> Result<json> {
    // Tested before emptiness, so the page can tell "could not find out" (an error) from "nothing
    // to list" (null).
    if (!files) return fail(files.error());
    if (files->empty()) return json(nullptr);
    json out = json::array();
    for (const auto& f : *files) out.push_back(json(models::toJson(f)));
    return out;
  };
  bridge.bind("Updater", "GetFilesToUpdate", [&updater, target, fileList](const json& args) {
    return fileList(updater.GetFilesToUpdate(target(args)));
  });
  bridge.bind("Updater", "VerifyFiles", [&updater, target, fileList](const json& args) {
    return fileList(updater.VerifyFiles(target(args)));
  });
  bridge.bind("Updater", "DownloadAndUpdate", [&updater, target](const json& args) -> Result<json> {
    // The page sends [target, files]. With one argument, size() is 1 and null is parsed in place
    // of the list; a list that cannot be read ends the call before the updater is asked to
    // download.
    auto files = models::fileListFromJson(args.size() > 1 ? args[1] : json());
    if (!files) return fail(files.error());
    return fromVoid(updater.DownloadAndUpdate(target(args), *files));
  });
  bridge.bind("Updater", "CancelUpdate", [&updater, target](const json& args) {
    // Gives no result back, so the null answer tells the page just that the request was passed on.
    updater.CancelUpdate(target(args));
    return ok();
  });
  bridge.bind("Updater", "CheckForClientUpdate", [&updater](const json&) -> Result<json> {
    auto available = updater.CheckForClientUpdate();
    if (!available) return fail(available.error());
    return json(*available);
  });
  bridge.bind("Updater", "PerformClientUpdate",
              [&updater](const json&) { return fromVoid(updater.PerformClientUpdate()); });
  bridge.bind("Updater", "GetChannels", [&updater, target](const json& args) -> Result<json> {
    auto channels = updater.GetChannels(target(args));
    if (!channels) return fail(channels.error());
    return json(*channels);
  });
  bridge.bind("Updater", "GetChangelogHTML", [&updater, target](const json& args) -> Result<json> {
    auto html = updater.GetChangelogHTML(target(args));
    if (!html) return fail(html.error());
    return json(*html);
  });
}

}  // namespace orvo
