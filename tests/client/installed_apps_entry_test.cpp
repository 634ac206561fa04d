// The installed apps entry a self-updated launcher brings along: only its own.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/platform/installed_apps_entry.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

std::wstring readText(const wchar_t* value) {
  wchar_t text[512] = {};
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_CURRENT_USER, platform::kInstalledAppsKey.data(), value, RRF_RT_REG_SZ, nullptr, text,
                     &size) != ERROR_SUCCESS) {
    return L"<none>";
  }
  return text;
}

DWORD readNumber(const wchar_t* value) {
  DWORD number = 0, size = sizeof(number);
  ::RegGetValueW(HKEY_CURRENT_USER, platform::kInstalledAppsKey.data(), value, RRF_RT_REG_DWORD, nullptr, &number, &size);
  return number;
}

void setText(const wchar_t* value, const std::wstring& text) {
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, platform::kInstalledAppsKey.data(), value, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

bool refreshed(const fs::path& folder) {
  auto r = platform::refreshInstalledAppsEntry(folder, "2.0.0");
  EXPECT_TRUE(r) << r.error().text();
  return r && *r;
}

TEST(InstalledAppsEntry, OnlyTheEntryThatNamesTheLaunchersFolderIsBroughtUpToDate) {
  test::TempDir install;
  test::writeText(install / "orvo-updater-client.exe", std::string(5000, 'x'));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, platform::kInstalledAppsKey.data());

  // No entry: nothing is made.
  EXPECT_FALSE(refreshed(install.path()));
  EXPECT_EQ(readText(L"DisplayVersion"), L"<none>");

  // Another folder's entry (a copy of the launcher elsewhere) stays as it is.
  setText(L"DisplayVersion", L"1.0.0");
  setText(L"InstallLocation", L"C:\\Somewhere\\Else");
  EXPECT_FALSE(refreshed(install.path()));
  EXPECT_EQ(readText(L"DisplayVersion"), L"1.0.0");

  // Its own, named with other case and a closing backslash as a setup may write it.
  std::wstring location = install.path().wstring();
  for (auto& c : location) c = static_cast<wchar_t>(::towupper(c));
  setText(L"InstallLocation", location + L"\\");
  EXPECT_TRUE(refreshed(install.path()));
  EXPECT_EQ(readText(L"DisplayVersion"), L"2.0.0");
  EXPECT_EQ(readNumber(L"EstimatedSize"), 5u);

  ::RegDeleteTreeW(HKEY_CURRENT_USER, platform::kInstalledAppsKey.data());
}

}  // namespace
}  // namespace orvo
