// Starting a program on Windows, against real processes: the stand-in tool records the
// arguments it received and whether its standard streams were the NUL device.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/process/process.h"
#include "platform/process/process_win.h"
#include "platform/system/system.h"
#include "temp_dir_win.h"
#include "tool_calls.h"

namespace {

using wintest::ScopedEnv;
using wintest::TempDir;

// The stand-in tool is built beside the test binary.
std::string StandIn() {
  return platform::path::Join(
      {platform::path::Dir(platform::ExecutablePath()), "standin_diag.exe"});
}

std::string Doubled(std::string text) {
  std::string result;
  for (char c : text) {
    result.push_back(c);
    if (c == '\\') result.push_back('\\');
  }
  return result;
}

using Call = testutil::ToolCall;

std::vector<Call> ReadCalls(const std::string& log) {
  return testutil::ParseToolCalls(wintest::ReadFile(log));
}

class ProcessWinTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string log_ = dir_ / "tool.log";
  ScopedEnv log_env_{L"STANDIN_LOG", log_};
  ScopedEnv exit_env_{L"STANDIN_EXIT", nullptr};
  ScopedEnv report_env_{L"STANDIN_REPORT", nullptr};
};

// Each argument must come back exactly as it was given, as one argument: the command line is
// built with the quoting that CommandLineToArgvW undoes.
TEST_F(ProcessWinTest, HostileArgumentsArriveAsExactlyOneArgument) {
  ScopedEnv no_report(L"STANDIN_REPORT", L"none");
  const std::string rows[] = {
      "C:\\Crashes\\C1\\Game.dmp",
      "C:\\Crash folder\\with blanks\\Game.dmp",
      "C:\\tab\there\\Game.dmp",
      "C:\\quote\"inside\\Game.dmp",
      "\"C:\\quoted whole\\Game.dmp\"",
      "C:\\trailing backslash\\",
      "C:\\two trailing backslashes\\\\",
      "C:\\trailing\\",
      "C:\\backslashes before a quote\\\\\"x",
      "a\\\\\\\"b c",
      "\\\\srv\\share with blank\\Game.dmp",
      "C:\\\xc3\x9c"
      "n\xc3\xaf"
      "c\xc3\xb6"
      "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80.dmp",
      "%PATH% & ^ | < > ( )",
      " leading and trailing blanks ",
      "",
  };
  for (const std::string& arg : rows) {
    SCOPED_TRACE(arg);
    ::DeleteFileW(wintest::Widen(log_).c_str());
    ASSERT_TRUE(platform::RunAndWait(StandIn(), {arg}).ok());
    std::vector<Call> calls = ReadCalls(log_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{arg});
  }
}

// The dump path as the run passes it: real folders with awkward names, where the tool writes its
// report beside the dump. The tool itself sits in such a folder too.
TEST_F(ProcessWinTest, ToolAndDumpInFoldersWithAwkwardNames) {
  const std::string folders[] = {
      "with blanks",
      "punctuation ; , = ' & % ^ ( ) [ ] { } ! @ #",
      "\xc3\x9c"
      "n\xc3\xaf"
      "c\xc3\xb6"
      "d\xc3\xa9 \xce\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x98\x80 outside the BMP",
  };
  const std::string tool_dir = dir_ / "tool folder \xc3\xbc";
  ASSERT_TRUE(wintest::MakeDir(tool_dir));
  const std::string tool = tool_dir + "\\MinidumpDiagnostics.exe";
  ASSERT_TRUE(::CopyFileW(wintest::Widen(StandIn()).c_str(), wintest::Widen(tool).c_str(), FALSE));
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string crash = dir_ / folder;
    ASSERT_TRUE(wintest::MakeDir(crash));
    const std::string dump = crash + "\\Game.dmp";
    ASSERT_TRUE(wintest::WriteFile(dump, "MDMP"));
    ::DeleteFileW(wintest::Widen(log_).c_str());
    ASSERT_TRUE(platform::RunAndWait(tool, {dump}).ok());
    std::vector<Call> calls = ReadCalls(log_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{dump});
    EXPECT_NE(wintest::ReadFile(crash + "\\Diagnostics.txt").find("<CALLSTACK START>"),
              std::string::npos);
  }
}

TEST_F(ProcessWinTest, StandardStreamsAreTheNullDevice) {
  // This test's own output goes to a pipe or a console, so a child that inherited it would show.
  ASSERT_TRUE(platform::RunAndWait(StandIn(), {"x"}).ok());
  std::vector<Call> calls = ReadCalls(log_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].streams, "null null null");
}

TEST_F(ProcessWinTest, ProgramFoundThroughPathext) {
  const std::string program = dir_ / "tool";
  ASSERT_TRUE(::CopyFileW(wintest::Widen(StandIn()).c_str(),
                          wintest::Widen(program + ".exe").c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(wintest::Widen(StandIn()).c_str(),
                          wintest::Widen(dir_ / "other.XYZ").c_str(), FALSE));
  struct Row {
    const char* name;
    const wchar_t* pathext;
    std::string path;
  } rows[] = {
      {"default list", nullptr, program},
      {"PATHEXT with .EXE", L".COM;.EXE;.BAT;.CMD", program},
      {"an extension of one's own", L".COM;.XYZ", dir_ / "other"},
      {"exact path", L".COM", program + ".exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv pathext(L"PATHEXT", row.pathext);
    ::DeleteFileW(wintest::Widen(log_).c_str());
    ASSERT_TRUE(platform::RunAndWait(row.path, {"arg"}).ok());
    EXPECT_EQ(ReadCalls(log_).size(), 1u);
  }
  // A folder at the exact path does not hide a program with an extension.
  ASSERT_TRUE(wintest::MakeDir(program));
  EXPECT_TRUE(platform::RunAndWait(program, {"arg"}).ok());
}

TEST_F(ProcessWinTest, Errors) {
  ASSERT_TRUE(wintest::MakeDir(dir_ / "folder"));
  ASSERT_TRUE(wintest::MakeDir(dir_ / "folder.exe"));
  using platform::ErrorKind;
  struct Row {
    const char* name;
    std::string path;
    const wchar_t* exit;
    std::string error;
    ErrorKind kind = ErrorKind::not_started;  // other once the program ran
  } rows[] = {
      {"missing", dir_ / "missing.exe", nullptr,
       "exec: \"" + Doubled(dir_ / "missing.exe") + "\": file does not exist"},
      {"missing folder on the way", dir_ / "no\\MinidumpDiagnostics.exe", nullptr,
       "exec: \"" + Doubled(dir_ / "no\\MinidumpDiagnostics.exe") + "\": file does not exist"},
      {"relative and missing", "..\\..\\..\\Engine\\Binaries\\Win64\\MinidumpDiagnostics.exe",
       nullptr,
       "exec: \"..\\\\..\\\\..\\\\Engine\\\\Binaries\\\\Win64\\\\MinidumpDiagnostics.exe\": file "
       "does not exist"},
      {"a folder", dir_ / "folder", nullptr,
       "exec: \"" + Doubled(dir_ / "folder") + "\": permission denied"},
      {"a folder with an extension", dir_ / "folder.exe", nullptr,
       "exec: \"" + Doubled(dir_ / "folder.exe") + "\": permission denied"},
      {"exit status", StandIn(), L"3", "exit status 3", ErrorKind::other},
      {"exit status 255", StandIn(), L"255", "exit status 255", ErrorKind::other},
      {"access violation", StandIn(), L"3221225477", "exit status 3221225477", ErrorKind::other},
      {"all bits", StandIn(), L"4294967295", "exit status 4294967295", ErrorKind::other},
  };
  ScopedEnv no_report(L"STANDIN_REPORT", L"none");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv exit(L"STANDIN_EXIT", row.exit);
    platform::Result<void> error = platform::RunAndWait(row.path, {});
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text, row.error);
    EXPECT_EQ(error.error().kind, row.kind);
  }
}

// Without SYSTEMROOT many programs cannot start; the child gets it, as the Windows folder, even
// when this process has lost it. The command interpreter reports whether it sees the variable,
// and what it holds. (Wine sets SYSTEMROOT in every process it starts, whatever the parent
// gives, so under Wine this shows the child's view only; the block the child is given is checked
// below.)
TEST_F(ProcessWinTest, SystemRootIsAddedWhenMissing) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string cmd = wintest::Narrow(system) + "\\cmd.exe";
  ASSERT_TRUE(wintest::Exists(cmd));
  ScopedEnv no_root(L"SYSTEMROOT", nullptr);
  EXPECT_TRUE(
      platform::RunAndWait(cmd, {"/c", "if", "not", "defined", "SYSTEMROOT", "exit", "7"}).ok());
  platform::Result<void> error =
      platform::RunAndWait(cmd, {"/c", "if", "defined", "SYSTEMROOT", "exit", "7"});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().text, "exit status 7");

  // Its value is the system's Windows folder. The interpreter writes it into a file of the
  // working folder, named without blanks so that the command needs no quotes.
  wchar_t windows[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
  wchar_t previous[MAX_PATH] = {};
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(wintest::Widen(dir_.path()).c_str()));
  platform::Result<void> echoed =
      platform::RunAndWait(cmd, {"/c", "echo", "%SYSTEMROOT%>systemroot.txt"});
  ::SetCurrentDirectoryW(previous);
  ASSERT_TRUE(echoed.ok()) << echoed.error().text;
  EXPECT_EQ(wintest::ReadFile(dir_ / "systemroot.txt"), wintest::Narrow(windows) + "\r\n");
}

// The environment block given to the child: this process's variables, with SYSTEMROOT added as
// the system's Windows folder only when it is missing, whatever the case of its name.
TEST(ChildEnvironment, AddsTheWindowsFolderAsSystemRootWhenMissing) {
  wchar_t windows[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
  struct Row {
    const char* name;
    const wchar_t* variable;  // the name under which this process holds the value, if it does
    const wchar_t* value;
    std::wstring want;  // the one SYSTEMROOT entry of the block
  } rows[] = {
      {"missing", nullptr, nullptr, std::wstring(L"SYSTEMROOT=") + windows},
      {"present", L"SYSTEMROOT", L"D:\\Custom", L"SYSTEMROOT=D:\\Custom"},
      {"present, spelled otherwise", L"SystemRoot", L"D:\\Other", L"SystemRoot=D:\\Other"},
  };
  ScopedEnv other(L"CRTEST_CHILD_VARIABLE", L"kept");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv no_root(L"SYSTEMROOT", nullptr);
    std::unique_ptr<ScopedEnv> root;
    if (row.variable != nullptr) root = std::make_unique<ScopedEnv>(row.variable, row.value);

    const std::wstring block = platform::win::ChildEnvironment();
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::wstring(2, L'\0'));
    std::vector<std::wstring> roots;
    bool other_kept = false;
    for (std::size_t at = 0; at < block.size() && block[at] != L'\0';) {
      const std::wstring entry(block.c_str() + at);
      std::wstring name = entry.substr(0, entry.find(L'=', 1));
      for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
      if (name == L"SYSTEMROOT") roots.push_back(entry);
      other_kept = other_kept || entry == L"CRTEST_CHILD_VARIABLE=kept";
      at += entry.size() + 1;
    }
    EXPECT_EQ(roots, std::vector<std::wstring>{row.want});
    EXPECT_TRUE(other_kept);
  }
}

}  // namespace
