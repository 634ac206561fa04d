/*
 * Boils the end of a crash's output down to a signature and counts the reports that share one.
 * crashSignature walks the output backwards line by line, normalizes each line word by word and
 * keeps up to three that carry enough letters. groupCrashes uses the result as a map key, so any
 * change to the normalizing rules changes which reports fall together.
 */
#include "service/crash_groups.h"

#include <algorithm>
#include <cctype>

namespace orvo::service {
namespace {

// The cast is needed because the character functions are undefined for negative char values, which
// bytes above 127 can be.
bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// One word of a line: a path is cut to its last part; numbers, addresses and hashes lose what
// differs from run to run.
std::string normalizeWord(std::string_view word) {
  // A word that ends in a slash is kept whole, since cutting it would leave nothing.
  // "/opt/game/main.cpp:42" ends up as "main.cpp:N".
  if (const auto slash = word.find_last_of("/\\");
      slash != std::string_view::npos && slash + 1 < word.size()) {
    word.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '0' && i + 2 < word.size() && (word[i + 1] == 'x' || word[i + 1] == 'X') &&
        isHex(word[i + 2])) {
      i += 2;
      while (i < word.size() && isHex(word[i])) ++i;
      out += "0x?";
      continue;
    }
    // A run of hexadecimal digits with a decimal digit in it, eight or more long: an address or a
    // hash written without its prefix.
    std::size_t end = i;
    bool digit = false;
    while (end < word.size() && isHex(word[end])) digit |= isDigit(word[end++]);
    // Requiring a decimal digit spares plain words made of the letters a to f, and the check on
    // the character before keeps the tail of a longer name from being taken for a hash. "3f9a12bc"
    // becomes "0x?".
    if (digit && end - i >= 8 &&
        (i == 0 || !std::isalnum(static_cast<unsigned char>(word[i - 1])))) {
      out += "0x?";
      i = end;
      continue;
    }
    if (isDigit(word[i])) {
      while (i < word.size() && isDigit(word[i])) ++i;
      out += 'N';
      continue;
    }
    out += word[i++];
  }
  return out;
}

std::string normalizeLine(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > i) out += (out.empty() ? "" : " ") + normalizeWord(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool distinctive(const std::string& line) {
  int letters = 0;
  // N is not counted because it stands for a number here: "[N] --- 0x?" has one letter and is
  // passed over.
  for (char c : line) letters += std::isalpha(static_cast<unsigned char>(c)) && c != 'N' ? 1 : 0;
  return letters >= 3;
}

}  // namespace

std::string crashSignature(std::string_view output) {
  std::vector<std::string> taken;
  std::size_t end = output.size();
  while (end > 0 && taken.size() < 3) {
    const std::size_t start = output.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string line = normalizeLine(output.substr(from, end - from));
    // Lines passed over are not stored, so a line repeated with only such lines between is still
    // taken once.
    if (distinctive(line) && (taken.empty() || taken.back() != line))
      taken.push_back(std::move(line));
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::string out;
  // The lines were collected last first, so they are joined in reverse to read in the output's own
  // order.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out += (out.empty() ? "" : " | ") + *it;
  return out.empty() ? "(no output)" : out;
}

std::vector<CrashGroup> groupCrashes(const std::vector<CrashTail>& tails) {
  std::map<std::string, CrashGroup> groups;
  for (const auto& t : tails) {
    const std::string signature = crashSignature(t.tail);
    CrashGroup& g = groups[signature];
    g.signature = signature;
    ++g.reports;
    ++g.by_version[t.version];
    g.newest = std::max(g.newest, t.id);
  }
  std::vector<CrashGroup> out;
  for (auto& [signature, g] : groups) out.push_back(std::move(g));
  // The map hands the groups over sorted by signature, and the stable sort keeps that order among
  // groups with equally many reports.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.reports > b.reports; });
  return out;
}

}  // namespace orvo::service
