#include "client/update/content_list.h"

#include <nlohmann/json.hpp>

#include "base/logging/log.h"

namespace orvo {

Result<ContentList> ContentList::parse(std::string_view json) {
  try {
    const auto j = nlohmann::json::parse(json);
    ContentList list;
    list.version = j.at("version").get<std::string>();
    for (const auto& host : j.value("hosts", nlohmann::json::array())) {
      auto url = host.get<std::string>();
      if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return fail("the content list names a host that is not an http(s) address", ErrorKind::Invalid);
      }
      while (url.ends_with('/')) url.pop_back();
      list.hosts.push_back(std::move(url));
    }
    list.token = j.value("token", std::string());
    const auto packed = j.value("packed", nlohmann::json::object());
    for (const auto& [file, form] : packed.items()) {
      auto parsed = models::parsePackedForm(form.dump());
      if (!parsed) return fail(parsed.error());
      list.packed.emplace(file, std::move(*parsed));
    }
    return list;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("unreadable content list: ") + e.what(), ErrorKind::Invalid);
  }
}

const models::PackedForm* ContentList::packedFor(const models::FileInfo& entry) const {
  auto it = packed.find(entry.checksum);
  if (it == packed.end() || entry.size < 0) return nullptr;
  if (auto fits = models::checkPackedForm(it->second, static_cast<std::uint64_t>(entry.size)); !fits) {
    log::warn("The service's compressed form does not fit the file; fetching it as it is")
        .err(fits.error())
        .str("file", entry.path);
    return nullptr;
  }
  return &it->second;
}

}  // namespace orvo
