// The resources built into crashreport.exe, read back as the system reads them: its application
// manifest and its version information.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/path.h"
#include "platform/system/system.h"
#include "temp_dir_win.h"

namespace {

// crashreport.exe, from this test program's folder (the build gives the relative path).
std::string Program() {
  return platform::path::Join(
      {platform::path::Dir(platform::ExecutablePath()), CRASHREPORT_PROGRAM_FROM_TESTS});
}

struct ModuleFreer {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using ScopedModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

TEST(ProgramResources, ManifestAsksForLongPathsTheInvokersRightsAndNamesTheSystems) {
  ASSERT_TRUE(wintest::Exists(Program())) << Program();
  ScopedModule module(::LoadLibraryExW(wintest::Widen(Program()).c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_NE(module, nullptr) << wintest::SystemMessage(::GetLastError());
  // The manifest of a program is resource 1 of type RT_MANIFEST.
  HRSRC found = ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest: " << wintest::SystemMessage(::GetLastError());
  HGLOBAL loaded = ::LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(module.get(), found));

  const struct {
    const char* what;
    const char* text;
  } wanted[] = {
      {"long paths", ">true</longPathAware>"},
      {"the invoker's rights", "<requestedExecutionLevel level=\"asInvoker\""},
      {"Windows 7", "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>"},
      {"Windows 8", "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>"},
      {"Windows 8.1", "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>"},
      {"Windows 10 and 11", "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"},
  };
  for (const auto& w : wanted) {
    SCOPED_TRACE(w.what);
    EXPECT_NE(manifest.find(w.text), std::string::npos) << manifest;
  }
}

// A string of the version information's U.S. English, UTF-16 table.
std::string VersionString(const std::vector<char>& info, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
  return wintest::Narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

TEST(ProgramResources, VersionInformationIsTheProjects) {
  const std::wstring program = wintest::Widen(Program());
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version information: " << wintest::SystemMessage(::GetLastError());
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(program.c_str(), 0, size, info.data()));

  const struct {
    const wchar_t* name;
    std::string value;
  } strings[] = {
      {L"ProductName", "crashreport"},
      {L"ProductVersion", CRASHREPORT_VERSION},
      {L"FileVersion", CRASHREPORT_VERSION},
      {L"OriginalFilename", "crashreport.exe"},
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(wintest::Narrow(s.name));
    EXPECT_EQ(VersionString(info, s.name), s.value);
  }
  EXPECT_FALSE(VersionString(info, L"FileDescription").empty());

  // The fixed part holds the same version as four numbers: "0.1.0" is 0.1.0.0.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionLS));
  std::string want = CRASHREPORT_VERSION;
  for (std::size_t dots = std::count(want.begin(), want.end(), '.'); dots < 3; ++dots) {
    want += ".0";
  }
  EXPECT_EQ(numbers, want);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

}  // namespace
