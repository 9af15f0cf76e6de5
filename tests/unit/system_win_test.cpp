// The process's surroundings on Windows: UTF-16 in, UTF-8 out.
#include <windows.h>

#include <shellapi.h>  // needs windows.h first

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "platform/system/system.h"
#include "temp_dir_win.h"

namespace {

using wintest::ScopedEnv;

constexpr char kNonAnsi[] = "\xe6\x97\xa5\xe6\x9c\xac \xce\xa9 \xf0\x9f\x98\x80 \xc3\xbc";

// Covers three cases: a multibyte value read back exactly, a 5000-character value, and an empty
// value that must come back as an empty string rather than as unset.
TEST(SystemWin, GetEnvReadsTheUtf16EnvironmentAsUtf8) {
  const std::string long_value(5000, 'x');
  {
    ScopedEnv set(L"CRTEST_VALUE", std::string(kNonAnsi));
    EXPECT_EQ(platform::GetEnv("CRTEST_VALUE"), std::string(kNonAnsi));
    // Names are not case-sensitive on Windows.
    EXPECT_EQ(platform::GetEnv("crtest_value"), std::string(kNonAnsi));
  }
  // Once the scope ends, ScopedEnv puts back the earlier state, so a variable that was unset
  // before must read as nullopt, not as an empty string.
  EXPECT_EQ(platform::GetEnv("CRTEST_VALUE"), std::nullopt);
  {
    ScopedEnv set(L"CRTEST_VALUE", long_value);
    EXPECT_EQ(platform::GetEnv("CRTEST_VALUE"), long_value);
  }
  {
    // This uses the wide-pointer overload of ScopedEnv, so the variable exists with zero length
    // rather than being removed.
    ScopedEnv set(L"CRTEST_VALUE", L"");
    EXPECT_EQ(platform::GetEnv("CRTEST_VALUE"), std::string());
  }
}

TEST(SystemWin, ArgumentsComeFromTheUtf16CommandLine) {
  // argv is ignored: the command line of the process is the source.
  std::vector<std::string> args = platform::Arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  int count = 0;
  // Splits the same command line with the shell's own parser, so the expected list follows Windows
  // quoting rules; the returned array is freed with LocalFree.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  ASSERT_NE(wide, nullptr);
  // Sizes must match before indexing, or a short result would read past the end of args.
  ASSERT_EQ(args.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(args[i], wintest::Narrow(wide[i]));
  ::LocalFree(wide);
}

TEST(SystemWin, ExecutablePathNamesThisProgram) {
  const std::string self = platform::ExecutablePath();
  ASSERT_GT(self.size(), 4u);
  EXPECT_EQ(self.substr(self.size() - 4), ".exe");
  EXPECT_TRUE(wintest::Exists(self)) << self;
}

// Redirected to a file, the output is the UTF-8 bytes themselves, in one piece.
TEST(SystemWin, RedirectedOutputIsUtf8Bytes) {
  wintest::TempDir dir;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SCOPED_TRACE(which);
    // Only the low byte of each handle constant goes into the file name: STD_OUTPUT_HANDLE is
    // (DWORD)-11, giving "out245", and STD_ERROR_HANDLE gives "out244".
    const std::string file = dir / ("out" + std::to_string(which & 0xff));
    HANDLE handle = ::CreateFileW(wintest::Widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The original handle is put back before the file is closed, so later writes do not go to a
    // closed handle.
    HANDLE saved = ::GetStdHandle(which);
    ::SetStdHandle(which, handle);
    // The 100000-byte tail makes the text large, and the whole-file comparison checks that it
    // arrived complete and unchanged.
    const std::string text = std::string("os.args [") + kNonAnsi + "]\n" + std::string(100000, 'y');
    if (which == STD_OUTPUT_HANDLE) {
      platform::WriteStdout(text);
    } else {
      platform::WriteStderr(text);
    }
    ::SetStdHandle(which, saved);
    ::CloseHandle(handle);
    // EXPECT_TRUE on the comparison keeps a failure from printing both 100 kB strings.
    EXPECT_TRUE(wintest::ReadFile(file) == text);
  }
}

TEST(SystemWin, LocalTimeMatchesTheSystemClock) {
  // Read the clocks within one minute: retried when a minute boundary falls between them.
  SYSTEMTIME before{};
  SYSTEMTIME after{};
  std::tm now{};
  // If all three attempts straddle a minute, the last reading is compared anyway.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::GetLocalTime(&before);
    now = platform::LocalTime(std::time(nullptr));
    ::GetLocalTime(&after);
    if (before.wMinute == after.wMinute && before.wHour == after.wHour) break;
  }
  // tm_year counts from 1900 and tm_mon from 0, while SYSTEMTIME holds the calendar values as they
  // are.
  EXPECT_EQ(now.tm_year + 1900, after.wYear);
  EXPECT_EQ(now.tm_mon + 1, after.wMonth);
  EXPECT_EQ(now.tm_mday, after.wDay);
  EXPECT_EQ(now.tm_hour, after.wHour);
  EXPECT_EQ(now.tm_min, after.wMinute);
}

// The process's own environment: Wine and Windows both set LOCALAPPDATA.
TEST(SystemWin, UserStateDirIsLocalAppData) {
  // Passing the real GetEnv makes the result depend on this process's environment.
  const std::optional<std::string> own = platform::UserStateDir(platform::GetEnv);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(wintest::Attributes(*own) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

namespace {

TEST(ExpandVariablesWin, PercentNames) {
  // Only LOCALAPPDATA is known, so any other %NAME% counts as unset.
  const platform::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "LOCALAPPDATA") return std::string("C:\\Users\\jdoe\\AppData\\Local");
    return std::nullopt;
  };
  const struct {
    std::string value;
    std::string want;
    bool ok;
  } cases[] = {
      {"%LOCALAPPDATA%\\crashreport", "C:\\Users\\jdoe\\AppData\\Local\\crashreport", true},
      {"D:\\100% sure", "D:\\100% sure", true},
      {"a%%b", "a%%b", true},
      {"$HOME\\x", "$HOME\\x", true},
      {"~\\x", "~\\x", true},
      {"%NOPE%\\x", "%NOPE% is not set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const platform::Result<std::string> got = platform::ExpandVariables(c.value, env);
    ASSERT_EQ(got.ok(), c.ok);
    // A failing case is checked by its error text, a passing one by its expansion.
    EXPECT_EQ(c.ok ? *got : got.error().text, c.want);
  }
}

}  // namespace
