// What Windows reads from the built executables before they run: their manifest, version and icon.
#include <windows.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform/text_windows.h"

namespace orvo {
namespace {

using ::testing::HasSubstr;

// A resource that can't be read leaves its field empty or false, so the test's comparisons fail on
// it by name instead of crashing.
struct Resources {
  std::string manifest;
  std::string product_version;
  std::string description;
  bool icon = false;
};

Resources readResources(const std::string& exe) {
  Resources out;
  const std::wstring path = platform::toWide(exe);
  // Mapped as data only: no code of the executable runs and its imports are not loaded, yet its
  // resources can be looked up.
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // EXPECT rather than ASSERT, because ASSERT's bare return won't compile in a function that
  // returns a value; the next line leaves instead.
  EXPECT_NE(module, nullptr) << exe;
  if (!module) return out;
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    // The bytes carry no closing NUL, so the length comes from the resource itself. The copy must
    // be made before FreeLibrary unmaps them.
    out.manifest.assign(bytes, ::SizeofResource(module, found));
  }
  out.icon = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr;  // RT_GROUP_ICON
  ::FreeLibrary(module);

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::string block(size, '\0');
  // No version block ends the reading here, with the manifest and icon already found still
  // returned.
  if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return out;
  auto text = [&](const wchar_t* key) -> std::string {
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length) || length == 0) return "";
    // For a string the length counts the closing NUL, which is dropped here. The check for 0 above
    // keeps the subtraction from wrapping.
    return platform::fromWide(std::wstring_view(value, length - 1));
  };
  // 040904b0 is the string table's language and code page in hex: US English, Unicode. Strings
  // filed under another pair are not found and read as "".
  out.product_version = text(L"\\StringFileInfo\\040904b0\\ProductVersion");
  out.description = text(L"\\StringFileInfo\\040904b0\\FileDescription");
  return out;
}

TEST(WindowsResources, BothExecutablesCarryTheirManifestVersionAndIcon) {
  struct Case {
    const char* exe;
    const char* version;
    const char* description;
  } cases[] = {
      {ORVO_CLIENT_EXE, "0.1.0-1", "Orvo Updater Client"},
      {ORVO_HELPER_EXE, "0.1.0-1", "Orvo Updater Client update helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const Resources r = readResources(c.exe);
    // The manifest is searched as raw text, so a change of spacing or attribute order there fails
    // these checks too.
    EXPECT_THAT(r.manifest, HasSubstr(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"));
    EXPECT_THAT(r.manifest, HasSubstr(R"(WindowsSettings">true</longPathAware>)"));
    EXPECT_THAT(r.manifest, HasSubstr(R"(WindowsSettings">UTF-8</activeCodePage>)"));
    EXPECT_THAT(r.manifest, HasSubstr(R"(WindowsSettings">PerMonitorV2</dpiAwareness>)"));
    EXPECT_EQ(r.product_version, c.version);
    EXPECT_EQ(r.description, c.description);
    EXPECT_TRUE(r.icon);
  }
}

}  // namespace
}  // namespace orvo
