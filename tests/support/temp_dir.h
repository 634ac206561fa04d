#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/path_text.h"

namespace orvo::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // `name` is UTF-8.
  std::filesystem::path operator/(std::string_view name) const { return m_path / pathFromText(name); }

 private:
  std::filesystem::path m_path;
};

void writeText(const std::filesystem::path& path, std::string_view text);
std::string readText(const std::filesystem::path& path);

}  // namespace orvo::test
