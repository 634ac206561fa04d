/*
 * Turns the service's JSON answer into a ContentList and looks up compressed forms in it. Parsing
 * adds up frame sizes into running offsets, whose last entry is the total that the lookup compares
 * with the manifest.
 */
#include "client/update/content_list.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/logging/log.h"
#include "base/web_address.h"

namespace orvo {

Result<ContentList> ContentList::parse(std::string_view json) {
  // The JSON accessors throw on a missing key or wrong type; the catch below turns that into
  // ErrorKind::Invalid.
  try {
    // A compressed form for each file of the release: as many members as a release has files.
    auto read = readJson(json, {.depth = 16, .members = 1 << 20, .values = 1 << 24});
    if (!read) return fail(wrap("the content list is refused: ", read.error()));
    const auto& j = *read;
    ContentList list;
    list.version = j.at("version").get<std::string>();
    for (const auto& host : j.value("hosts", nlohmann::json::array())) {
      auto url = host.get<std::string>();
      if (!isWebAddress(url)) {
        return fail("the content list names a host that is not an http(s) address", ErrorKind::Invalid);
      }
      list.hosts.push_back(std::move(url));
    }
    list.token = j.value("token", std::string());
    const auto packed = j.value("packed", nlohmann::json::object());
    for (const auto& [file, form] : packed.items()) {
      auto parsed = models::packedFormFromJson(form);
      // A form that cannot be read refuses the whole list, unlike one that fails the next check.
      if (!parsed) return fail(parsed.error());
      // Measured against its own total, as no manifest entry is at hand here.
      if (auto made = models::checkPackedForm(*parsed, parsed->fileSize()); !made) {
        log::warn("The service's compressed form of a file is not well made; fetching the file as it is")
            .err(made.error())
            .str("checksum", file);
        continue;
      }
      // Both lists start at 0: frames of 100 and 50 bytes stored as 40 and 30 give {0, 100, 150}
      // and {0, 40, 70}.
      Packed entry{std::move(*parsed), {0}, {0}};
      for (const auto& f : entry.form.frames) {
        entry.at_file.push_back(entry.at_file.back() + f.size);
        entry.at_object.push_back(entry.at_object.back() + f.stored);
      }
      list.packed.emplace(file, std::move(entry));
    }
    return list;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("unreadable content list: ") + e.what(), ErrorKind::Invalid);
  }
}

const ContentList::Packed* ContentList::packedFor(const models::FileInfo& entry) const {
  auto it = packed.find(entry.checksum);
  // A negative size must go before the cast below, which would make -1 a huge unsigned number.
  if (it == packed.end() || entry.size < 0) return nullptr;
  if (it->second.at_file.back() != static_cast<std::uint64_t>(entry.size)) {
    log::warn("The service's compressed form does not fit the file; fetching it as it is")
        .num("formSize", static_cast<std::int64_t>(it->second.at_file.back()))
        .str("file", entry.path);
    return nullptr;
  }
  return &it->second;
}

}  // namespace orvo
