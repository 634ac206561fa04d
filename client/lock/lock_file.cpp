/*
 * Creates, reads and judges the file that marks a running launcher. Lock records this process's
 * number and the current time; IsAnotherInstanceRunning reads them back through parseSignature and
 * weighs them against the live process and the system's uptime. Nothing is cached, so each call
 * sees the file as it is on disk. Lock fails on an existing file even when its process is gone, so
 * a stale one has to be removed first.
 */
#include "client/lock/lock_file.h"

#include <charconv>
#include <ctime>
#include <vector>

#include "base/path_text.h"
#include "client/lock/process.h"
#include "base/logging/log.h"
#include "base/platform/files.h"

namespace orvo::lock {
namespace {

Result<std::int64_t> parseInt(std::string_view text, const char* fn) {
  if (text.empty()) {
    return fail(std::string(fn) + ": parsing \"\": invalid syntax", ErrorKind::Invalid);
  }
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::int64_t value = 0;
  // from_chars accepts a minus but not a plus, so a leading plus is stepped over.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // The end test refuses trailing text such as "12x"; the digit test refuses "+-5", which would
  // otherwise pass as -5 once the plus is skipped.
  if (digits.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size() ||
      digits.front() < '0' || digits.front() > '9') {
    return fail(std::string(fn) + ": parsing \"" + std::string(text) + "\": invalid syntax",
                ErrorKind::Invalid);
  }
  // Checked after the syntax: too many digits give this error, but too many digits followed by a
  // letter count as invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return fail(std::string(fn) + ": parsing \"" + std::string(text) + "\": value out of range",
                ErrorKind::Invalid);
  }
  return value;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

Result<Signature> parseSignature(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the count is huge and substr cuts it to the rest of the text.
    // "12,34" gives two parts, "12,34," three, and empty text one empty part.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 2) return fail("invalid lockfile format", ErrorKind::Invalid);
  auto pid = parseInt(parts[0], "strconv.Atoi");
  if (!pid) return fail(pid.error());
  auto seconds = parseInt(parts[1], "strconv.ParseInt");
  if (!seconds) return fail(seconds.error());
  return Signature{*pid, *seconds};
}

Result<Signature> LockFile::readFileSignature() {
  auto text = platform::readFile(m_path);
  if (!text) return fail(text.error());
  return parseSignature(*text);
}

Result<void> LockFile::Lock() {
  auto alreadyThere = [] {
    log::error("Lock file already exists, skipping locking");
    return fail("lock file already exists", ErrorKind::AlreadyExists);
  };
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link counts as a file that is there. If the
  // look-up itself fails, the creation below decides.
  if (std::filesystem::exists(std::filesystem::symlink_status(m_path, ec))) return alreadyThere();
  const std::string data = std::to_string(currentPid()) + "," + std::to_string(nowSeconds());
  log::debug("Writing lock file").str("lockFilePath", pathText(m_path)).str("dataStr", data);
  // Created only where nothing is: a launcher starting at the same moment may have won the race.
  auto written = platform::createFileExclusive(m_path, data, 0644);
  if (!written && is(written.error(), ErrorKind::AlreadyExists)) return alreadyThere();
  if (!written) {
    log::error("Error writing lock file").err(written.error());
    return written;
  }
  return {};
}

Result<void> LockFile::Unlock() {
  std::error_code ec;
  // remove returns false with no error code when nothing was there, so that case gets its own
  // NotFound error.
  if (!std::filesystem::remove(m_path, ec) || ec) {
    Error e = ec ? Error("remove " + pathText(m_path) + ": " + ec.message(), ErrorKind::Io)
                 : Error("remove " + pathText(m_path) + ": no such file or directory",
                         ErrorKind::NotFound);
    log::error("Error removing lock file").err(e);
    return fail(e);
  }
  return {};
}

Result<bool> LockFile::IsAnotherInstanceRunning() {
  auto signature = readFileSignature();
  if (!signature) return fail(signature.error());
  // A killed launcher's number may since have been given to this very process (Windows hands
  // numbers out again at once); this process is not another instance.
  if (signature->pid == currentPid()) return false;
  if (!isProcessRunning(signature->pid)) return false;
  // After a restart the number may belong to an unrelated process started since.
  const std::int64_t age = nowSeconds() - signature->seconds;
  // A file written 1000 seconds ago with an uptime of 600 predates the restart, so its number
  // proves nothing; with an uptime of 5000 the process counts as the other launcher. If the clock
  // was set back and the age is negative, it counts as running too.
  if (uptimeSeconds() < age) return false;
  return true;
}

}  // namespace orvo::lock
