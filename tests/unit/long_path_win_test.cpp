// Paths over 260 characters on Windows, against the real system: the form the wide functions
// get, and the file operations that filing, the dump listing, the outbox and the tool's start
// rest on, done on a tree whose paths pass the limit.
//
// Wine does not hold most calls to 260 characters, so under Wine these tests show that the
// extended-length form works throughout; on Windows without the long-path policy they are the
// ones that fail without it. Under Wine the tree also lives on Linux, which limits each name to
// 255 bytes and a whole path to 4096: the long paths here are made of many names of moderate
// length.
#include <windows.h>
// windows.h turns CopyFile into CopyFileW; this file means the copy package's own.
#undef CopyFile

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "copy/copy.h"
#include "diagnostics.h"
#include "files.h"
#include "platform/fs/fs.h"
#include "platform/fs/long_path_win.h"
#include "platform/match.h"
#include "platform/path.h"
#include "platform/process/process.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "temp_dir_win.h"
#include "tool_calls.h"

namespace {

namespace fs = platform::fs;
namespace path = platform::path;
using wintest::ScopedEnv;
using wintest::TempDir;

// `count` folder names of 40 characters each, joined with '\\'.
std::string LongTail(int count, char letter) {
  return testutil::LongFolderNames(letter, count, '\\');
}

// The extended-length form of an absolute path, for the set-up and the checks that go straight
// to the system rather than through the code under test.
std::string Prefixed(const std::string& absolute) { return "\\\\?\\" + absolute; }

// Makes `dir` the working folder for the scope.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& dir) {
    wchar_t old[32768] = {};
    const DWORD n = ::GetCurrentDirectoryW(32768, old);
    old_.assign(old, n < 32768 ? n : 0);
    EXPECT_TRUE(::SetCurrentDirectoryW(wintest::Widen(dir).c_str()));
  }
  ~ScopedWorkingFolder() { ::SetCurrentDirectoryW(old_.c_str()); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::wstring old_;
};

std::vector<std::string> Names(const std::vector<fs::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const fs::DirEntry& entry : entries) names.push_back(entry.name);
  return names;
}

platform::Result<void> WriteWhole(const std::string& file, const std::string& content) {
  platform::Result<fs::File> out = fs::File::Open(file, fs::File::Mode::create_read_write);
  if (!out) return out.error();
  if (platform::Result<void> err = out->Write(content); !err) return err;
  return out->Close();
}

// What each spelling is handed to the system as, with the working folder set: absolute paths
// cleaned and prefixed, relative ones made absolute first, names as written, the rest as given.
TEST(LongPathWin, SystemPathOfEachSpelling) {
  TempDir dir;
  ScopedWorkingFolder here(dir.path());
  const std::string drive = dir.path().substr(0, 2);
  const std::string parent = path::Dir(dir.path(), path::Style::windows);
  const std::string name = path::Base(dir.path(), path::Style::windows);
  struct Row {
    std::string spelling;
    std::string form;
  } rows[] = {
      {dir / "a/b\\..\\c", Prefixed(dir / "a\\c")},
      {Prefixed(dir / "a\\..\\b"), Prefixed(dir / "a\\..\\b")},
      {"x\\y", Prefixed(dir / "x\\y")},
      {"x/./y/../z/", Prefixed(dir / "x\\z")},
      {".", Prefixed(dir.path())},
      {"..\\" + name + "\\x", Prefixed(dir / "x")},
      {"..", Prefixed(parent)},
      // Rooted on the current drive, and relative to the drive's current folder.
      {"\\x\\y", Prefixed(drive + "\\x\\y")},
      {drive + "x", Prefixed(dir / "x")},
      // Names are taken as written, not trimmed or read as devices.
      {"name. ", Prefixed(dir / "name. ")},
      {"NUL", Prefixed(dir / "NUL")},
      {"x\\" + LongTail(8, 'r'), Prefixed(dir / "x\\" + LongTail(8, 'r'))},
      // Device forms and paths that name no share: as given.
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\??\\" + (dir / "x"), "\\??\\" + (dir / "x")},
      {"\\\\srv", "\\\\srv"},
      {"\\\\srv\\..\\x", "\\\\srv\\..\\x"},
      {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    EXPECT_EQ(wintest::Narrow(platform::win::SystemPath(row.spelling)), row.form);
  }
}

// A tree whose paths pass 260 characters (over 400 for the copy), created, listed, read,
// copied, renamed and removed through the platform functions, each result checked straight at
// the system.
TEST(LongPathWin, TreeOverTheLimitThroughThePlatformFunctions) {
  TempDir dir;
  const std::string src = dir / LongTail(7, 's');
  const std::string dst = dir / LongTail(9, 'd');
  ASSERT_GT(src.size(), 300u);
  ASSERT_GT(dst.size(), 400u);

  // Creating folders and files.
  platform::Result<void> err = fs::MkdirAll(src + "\\Logs", 0777);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_TRUE(wintest::Exists(Prefixed(src + "\\Logs")));
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"Game.dmp", "MDMP"},
                                      {"Game.log", "the game's log\n"},
                                      {"Logs\\Launch.log", "the launcher's log\n"}}) {
    err = WriteWhole(src + "\\" + name, content);
    ASSERT_TRUE(err.ok()) << err.error().text;
    EXPECT_EQ(wintest::ReadFile(Prefixed(src + "\\" + name)), content);
  }

  // Listing, the dump pattern, status, reading.
  platform::Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(src);
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"Game.dmp", "Game.log", "Logs"}));
  platform::Result<std::vector<std::string>> dumps = platform::Glob(src + "\\*.dmp");
  ASSERT_TRUE(dumps.ok()) << dumps.error().text;
  EXPECT_EQ(*dumps, std::vector<std::string>{src + "\\Game.dmp"});
  dumps = crashreport::FindDumps(src);
  ASSERT_TRUE(dumps.ok()) << dumps.error().text;
  EXPECT_EQ(*dumps, std::vector<std::string>{src + "\\Game.dmp"});
  platform::Result<fs::FileInfo> info = fs::Stat(src + "\\Game.log");
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->type, fs::FileType::regular);
  EXPECT_EQ(info->size, 15u);
  info = fs::Lstat(src + "\\Logs");
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->type, fs::FileType::directory);
  platform::Result<std::string> read = fs::ReadFile(src + "\\Logs\\Launch.log");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "the launcher's log\n");

  // Attributes and times.
  err = fs::Chmod(src + "\\Game.log", 0444);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_NE(wintest::Attributes(Prefixed(src + "\\Game.log")) & FILE_ATTRIBUTE_READONLY, 0u);
  err = fs::Chmod(src + "\\Game.log", 0666);
  ASSERT_TRUE(err.ok()) << err.error().text;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  err = fs::SetModified(src + "\\Game.log", when);
  ASSERT_TRUE(err.ok()) << err.error().text;
  info = fs::Stat(src + "\\Game.log");
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->modified, when);

  // The copy, without the dump, into a deeper folder.
  err = fs::MkdirAll(path::Dir(dst), 0777);
  ASSERT_TRUE(err.ok()) << err.error().text;
  err = copy::CopyDir(src, dst, [](const std::string& file) {
    return file.size() < 3 || file.compare(file.size() - 3, 3, "dmp") != 0;
  });
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(wintest::ReadFile(Prefixed(dst + "\\Game.log")), "the game's log\n");
  EXPECT_EQ(wintest::ReadFile(Prefixed(dst + "\\Logs\\Launch.log")), "the launcher's log\n");
  EXPECT_FALSE(wintest::Exists(Prefixed(dst + "\\Game.dmp")));

  // Renames: a folder, never over something; a file over another.
  const std::string moved = path::Dir(dst) + "\\" + std::string(120, 'm');
  err = fs::Rename(dst, moved);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_FALSE(wintest::Exists(Prefixed(dst)));
  EXPECT_EQ(wintest::ReadFile(Prefixed(moved + "\\Logs\\Launch.log")), "the launcher's log\n");
  err = fs::Rename(src, moved);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, platform::ErrorKind::exists);
  err = fs::RenameReplacing(moved + "\\Game.log", moved + "\\Logs\\Launch.log");
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(wintest::ReadFile(Prefixed(moved + "\\Logs\\Launch.log")), "the game's log\n");
  EXPECT_FALSE(wintest::Exists(Prefixed(moved + "\\Game.log")));

  // Removal: one file, then whole trees.
  err = fs::Remove(src + "\\Game.dmp");
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_FALSE(wintest::Exists(Prefixed(src + "\\Game.dmp")));
  const std::string first_src = dir / LongTail(1, 's');
  const std::string first_dst = dir / LongTail(1, 'd');
  for (const std::string& tree : {first_src, first_dst}) {
    err = fs::RemoveAll(tree);
    ASSERT_TRUE(err.ok()) << err.error().text;
    EXPECT_FALSE(wintest::Exists(Prefixed(tree)));
  }
}

// The error of an operation, or success.
template <class T>
platform::Result<void> Outcome(const platform::Result<T>& result) {
  if (result.ok()) return {};
  return result.error();
}

// Errors name the path as the caller gave it, never the extended-length form.
TEST(LongPathWin, ErrorsNameThePathAsGiven) {
  TempDir dir;
  const std::string deep = dir / LongTail(8, 'e');
  ScopedWorkingFolder here(dir.path());
  const std::string missing = deep + "\\missing.log";
  const std::string relative = LongTail(8, 'e') + "/missing.log";
  struct Row {
    const char* name;
    platform::Result<void> error;
    std::string start;  // the text up to the system's message
  } rows[] = {
      {"stat", Outcome(fs::Stat(missing)), "stat " + missing + ": "},
      {"open relative", Outcome(fs::ReadFile(relative)), "open " + relative + ": "},
      {"list", Outcome(fs::ReadDir(deep)), "open " + deep + ": "},
      {"rename", fs::Rename(missing, deep + "\\other.log"),
       "rename " + missing + " " + deep + "\\other.log: "},
      {"remove", fs::Remove(missing), "remove " + missing + ": "},
      {"exec", platform::RunAndWait(missing, {}),
       "exec: " + platform::Quote(missing) + ": file does not exist"},
      // Last, since it makes the folder: a folder cannot be made where a file is.
      {"mkdir",
       [&] {
         EXPECT_TRUE(fs::MkdirAll(deep, 0777).ok());
         EXPECT_TRUE(WriteWhole(deep + "\\file.log", "x").ok());
         return fs::MkdirAll(deep + "\\file.log\\x", 0777);
       }(),
       "mkdir " + deep + "\\file.log: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.error.ok());
    EXPECT_EQ(row.error.error().text.rfind(row.start, 0), 0u) << row.error.error().text;
    EXPECT_EQ(row.error.error().text.find("\\\\?\\"), std::string::npos) << row.error.error().text;
  }
}

// The diagnostics tool started as the program starts it, by a path relative to the working
// folder, on a dump whose path passes the limit; the argument reaches it exactly. (The program
// file's own path must stay within 260 characters: process creation takes no longer one, and
// Wine answers "File not found" even in extended-length form.)
TEST(LongPathWin, ToolStartedOnADumpPastTheLimit) {
  TempDir dir;
  const std::string tool_dir = dir / "Engine\\Binaries\\Win64";
  ASSERT_TRUE(fs::MkdirAll(tool_dir, 0777).ok());
  ASSERT_TRUE(fs::MkdirAll(dir / "a\\b\\c", 0777).ok());
  const std::string standin =
      path::Join({path::Dir(platform::ExecutablePath()), "standin_diag.exe"});
  ASSERT_TRUE(::CopyFileW(wintest::Widen(standin).c_str(),
                          wintest::Widen(tool_dir + "\\MinidumpDiagnostics.exe").c_str(), FALSE));
  const std::string crash = dir / LongTail(7, 't');
  ASSERT_TRUE(fs::MkdirAll(crash, 0777).ok());
  const std::string dump = crash + "\\Game.dmp";
  ASSERT_GT(dump.size(), 300u);
  ASSERT_TRUE(wintest::WriteFile(Prefixed(dump), "MDMP"));

  const std::string log = dir / "tool.log";
  ScopedEnv log_env(L"STANDIN_LOG", log);
  ScopedEnv no_report(L"STANDIN_REPORT", L"none");
  ScopedEnv exit_env(L"STANDIN_EXIT", nullptr);
  ScopedWorkingFolder here(dir / "a\\b\\c");
  platform::Result<void> err =
      platform::RunAndWait("..\\..\\..\\Engine\\Binaries\\Win64\\MinidumpDiagnostics.exe", {dump});
  ASSERT_TRUE(err.ok()) << err.error().text;
  const std::vector<testutil::ToolCall> calls = testutil::ParseToolCalls(wintest::ReadFile(log));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{dump});

  // The run's own way: the crash folder listed, then the tool started on its one dump.
  const crashreport::DiagRun diag = crashreport::RunMinidumpDiag(crash);
  EXPECT_EQ(diag.outcome, crashreport::DiagRun::Outcome::ran) << diag.reason;
  const std::vector<testutil::ToolCall> again = testutil::ParseToolCalls(wintest::ReadFile(log));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].args, std::vector<std::string>{dump});
}

}  // namespace
