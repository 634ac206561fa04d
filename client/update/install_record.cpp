/*
 * Keeps file hashes between checks as text, one line per path, closed by a checksum line. fileFor
 * names the file, load reads it and hands the text to read, and save turns the map back into lines
 * that sealed wraps, so read, sealed and save must agree on the layout byte for byte. hashOf and
 * put take the same mutex around the map, so checking threads can share a record.
 */
#include "client/update/install_record.h"

#include <charconv>

#include "base/path_text.h"
#include "base/sha256.h"
#include "base/logging/log.h"

namespace orvo {
namespace fs = std::filesystem;
namespace {

// One line per file, the path last because it may hold spaces; a last line carries the SHA-256 of
// everything before it, so a record cut short or changed by hand is known to be damaged.
constexpr std::string_view kHeader = "orvo install record 1\n";
constexpr std::string_view kEnd = "end ";

// Takes the number before the next space off the front of `line`: "120 7 a b" gives 120 and leaves
// "7 a b". An empty field, stray letters or a value too large for T fails and leaves `line` as it
// was.
template <class T>
bool number(std::string_view& line, T& out) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, out);
  if (ec != std::errc() || ptr != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

}  // namespace

fs::path InstallRecord::fileFor(const fs::path& settings_folder, const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  // Normalized first, so that "/g/./x" and "/g/x" share one record.
  const std::string key = sha256Hex(genericPathText(absolute.lexically_normal())).substr(0, 16);
  return settings_folder / "install-records" / (key + ".txt");
}

InstallRecord InstallRecord::load(const fs::path& file) {
  auto text = platform::readFile(file);
  if (!text) {
    // No record yet is normal, so only other errors are logged.
    if (!is(text.error(), ErrorKind::NotFound)) {
      log::warn("The install record could not be read; every file will be hashed").err(text.error());
    }
    return InstallRecord(file);
  }
  return read(file, *text);
}

std::string InstallRecord::sealed(std::string_view lines) {
  std::string out(kHeader);
  out += lines;
  // The hash is computed before the append, so it covers the header and lines but not "end "
  // itself.
  out += std::string(kEnd) + sha256Hex(out) + "\n";
  return out;
}

InstallRecord InstallRecord::read(const fs::path& file, std::string_view all) {
  InstallRecord record(file);
  auto damaged = [&record, &file] {
    log::warn("The install record is damaged; every file will be hashed").str("file", pathText(file));
    // Entries read before the bad line go too: a record counts whole or not at all.
    record.m_entries.clear();
    return std::move(record);
  };
  // The last match is the seal's, even if a path holds "end ": the hex digits after it have no
  // "n".
  const auto end = all.rfind(kEnd);
  if (!all.starts_with(kHeader) || end == std::string_view::npos || all.substr(end) != std::string(kEnd) + sha256Hex(all.substr(0, end)) + "\n") {
    return damaged();
  }
  std::string_view body = all.substr(kHeader.size(), end - kHeader.size());
  while (!body.empty()) {
    const auto nl = body.find('\n');
    if (nl == std::string_view::npos) return damaged();
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    // 64 characters of hash and a space make 65.
    if (line.size() < 65 || line[64] != ' ') return damaged();
    std::string hash(line.substr(0, 64));
    line.remove_prefix(65);
    Entry entry{.hash = std::move(hash)};
    // Same order as save writes; what remains, spaces included, is the path.
    if (!number(line, entry.facts.size) || !number(line, entry.facts.modified) ||
        !number(line, entry.facts.changed) || !number(line, entry.facts.volume) ||
        !number(line, entry.facts.identity) || line.empty()) {
      return damaged();
    }
    record.m_entries.insert_or_assign(std::string(line), std::move(entry));
  }
  return record;
}

std::optional<std::string> InstallRecord::hashOf(const std::string& path, const platform::FileFacts& facts) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(path);
  if (it == m_entries.end() || it->second.facts != facts) return std::nullopt;
  return it->second.hash;
}

void InstallRecord::put(const std::string& path, const platform::FileFacts& facts, std::string hash) {
  // A line break would end the line early; such a path (which no manifest should hold) is simply
  // never trusted.
  if (path.find_first_of("\r\n") != std::string::npos || hash.size() != 64) return;
  std::lock_guard lock(m_mutex);
  m_entries.insert_or_assign(path, Entry{facts, std::move(hash)});
}

Result<void> InstallRecord::save() const {
  std::string lines;
  {
    // Held only while the lines are built, not during the disk write.
    std::lock_guard lock(m_mutex);
    for (const auto& [path, e] : m_entries) {
      lines += e.hash;
      lines += ' ' + std::to_string(e.facts.size) + ' ' + std::to_string(e.facts.modified) + ' ' +
               std::to_string(e.facts.changed) + ' ' + std::to_string(e.facts.volume) + ' ' +
               std::to_string(e.facts.identity) + ' ' + path + '\n';
    }
  }
  const std::string out = sealed(lines);
  if (auto made = platform::makeDirectories(m_file.parent_path(), 0700); !made) return made;
  return platform::writeFileAtomic(m_file, out, 0600);
}

}  // namespace orvo
