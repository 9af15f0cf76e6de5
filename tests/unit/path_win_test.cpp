// The Windows path and pattern rules, checked against the real system: what the lexical
// functions produce must name the same files the system finds.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/match.h"
#include "platform/path.h"
#include "temp_dir_win.h"

namespace {

namespace path = platform::path;
using wintest::TempDir;

std::string Forward(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

TEST(PathWin, HostStyleIsWindows) {
  EXPECT_EQ(path::HostStyle(), path::Style::windows);
  EXPECT_EQ(path::Separator(), '\\');
  EXPECT_TRUE(path::IsSeparator('/'));
}

// Spellings of one file: drive letter in either case, either separator, "." and ".." elements,
// doubled separators, a device prefix. Each is cleaned to a path the system finds, with
// backslashes and the prefix kept.
TEST(PathWin, CleanedSpellingsNameTheSameFile) {
  TempDir dir;
  ASSERT_TRUE(wintest::MakeDir(dir / "sub"));
  ASSERT_TRUE(wintest::WriteFile(dir / "sub\\Game.log", "log"));
  const std::string real = dir / "sub\\Game.log";
  std::string lower_drive = real;
  lower_drive[0] = static_cast<char>(lower_drive[0] | 0x20);
  struct Row {
    std::string spelling;
    std::string cleaned;
  } rows[] = {
      {real, real},
      {Forward(real), real},
      {dir.path() + "/sub\\.\\Game.log", real},
      {dir.path() + "\\\\sub//other\\..\\Game.log", real},
      {lower_drive, lower_drive},
      {"\\\\?\\" + dir.path() + "\\sub\\..\\sub\\Game.log", "\\\\?\\" + real},
      // The NT object prefix is kept like the device prefix.
      {"\\??\\" + dir.path() + "\\sub\\..\\sub\\Game.log", "\\??\\" + real},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    const std::string cleaned = path::Clean(row.spelling);
    EXPECT_EQ(cleaned, row.cleaned);
    platform::Result<platform::fs::FileInfo> info = platform::fs::Stat(cleaned);
    ASSERT_TRUE(info.ok()) << info.error().text;
    EXPECT_EQ(info->size, 3u);
  }
  EXPECT_EQ(path::VolumeName(real), real.substr(0, 2));
  EXPECT_EQ(path::VolumeName("\\\\?\\" + real), "\\\\?\\" + real.substr(0, 2));
  EXPECT_EQ(path::VolumeName("\\??\\" + real), "\\??\\" + real.substr(0, 2));
  EXPECT_EQ(path::Base(dir.path() + "\\sub\\"), "sub");
  EXPECT_EQ(path::Dir(real), dir / "sub");
}

// A rooted path whose first element becomes "??" by cleaning is kept under the root of the
// current drive: the system reads "\??\C:\x" as C:\x, but "\.\??\C:\x" as a folder "??".
TEST(PathWin, CleanNeverMakesTheNtPrefix) {
  TempDir dir;
  ASSERT_TRUE(wintest::WriteFile(dir / "Game.log", "log"));
  const std::string spelled = "\\x\\..\\??\\" + (dir / "Game.log");
  const std::string cleaned = path::Clean(spelled);
  EXPECT_EQ(cleaned, "\\.\\??\\" + (dir / "Game.log"));
  // What the spelling names, and what the cleaned path names, are both not the file.
  EXPECT_FALSE(wintest::Exists(spelled));
  EXPECT_FALSE(wintest::Exists(cleaned));
  // Dropping the "\." would name it.
  EXPECT_TRUE(wintest::Exists(cleaned.substr(2)));
}

// The join of the repository root, the user and the crash folder keeps a UNC prefix whole.
TEST(PathWin, JoinKeepsUncAndDrivePrefixes) {
  struct Row {
    std::vector<std::string> elements;
    std::string joined;
  } rows[] = {
      {{"\\\\fileserver\\crashes\\CrashReportRepository", "jdoe", "C1"},
       "\\\\fileserver\\crashes\\CrashReportRepository\\jdoe\\C1"},
      {{"//fileserver/crashes/Repo", "", "C1"}, "\\\\fileserver\\crashes\\Repo\\C1"},
      {{"\\\\fileserver\\crashes", "..", "C1"}, "\\\\fileserver\\crashes\\C1"},
      {{"D:\\Crashes\\C1", "*.dmp"}, "D:\\Crashes\\C1\\*.dmp"},
      {{"D:/Crashes/C1/", "*.dmp"}, "D:\\Crashes\\C1\\*.dmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.joined);
    EXPECT_EQ(path::Join(row.elements), row.joined);
  }
}

// The dump listing: case-sensitive on a file system that is not, in byte order, every kind of
// entry, and the results are paths the system finds.
TEST(PathWin, GlobMatchesNamesCaseSensitively) {
  TempDir dir;
  for (const char* name : {"Game.dmp", "GAME.DMP", "Other.dmp", "game.Dmp", "notes.txt"}) {
    ASSERT_TRUE(wintest::WriteFile(dir / name, name));
  }
  ASSERT_TRUE(wintest::MakeDir(dir / "Folder.dmp"));
  const std::vector<std::string> want = {dir / "Folder.dmp", dir / "Game.dmp", dir / "Other.dmp"};
  for (const std::string& pattern :
       {path::Join({dir.path(), "*.dmp"}), path::Join({Forward(dir.path()), "*.dmp"})}) {
    SCOPED_TRACE(pattern);
    platform::Result<std::vector<std::string>> found = platform::Glob(pattern);
    ASSERT_TRUE(found.ok()) << found.error().text;
    EXPECT_EQ(*found, want);
    for (const std::string& match : *found) EXPECT_TRUE(wintest::Exists(match)) << match;
  }
  // Only GAME.DMP in capitals: no match at all.
  TempDir capitals;
  ASSERT_TRUE(wintest::WriteFile(capitals / "GAME.DMP", "MDMP"));
  platform::Result<std::vector<std::string>> none = platform::Glob(capitals / "*.dmp");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A missing folder gives no matches and no error.
  platform::Result<std::vector<std::string>> missing = platform::Glob(dir / "missing\\*.dmp");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(PathWin, GlobKeepsADevicePrefix) {
  TempDir dir;
  ASSERT_TRUE(wintest::WriteFile(dir / "Game.dmp", "MDMP"));
  const std::string prefixed = "\\\\?\\" + dir.path();
  platform::Result<std::vector<std::string>> found = platform::Glob(prefixed + "\\*.dmp");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, std::vector<std::string>{prefixed + "\\Game.dmp"});
}

// A bracket class in the folder's path is a wildcard too; a malformed one is an error once a
// name is compared with it.
TEST(PathWin, GlobWithBracketsInTheFolderPath) {
  TempDir dir;
  ASSERT_TRUE(wintest::MakeDir(dir / "C1"));
  ASSERT_TRUE(wintest::WriteFile(dir / "C1\\Game.dmp", "MDMP"));
  platform::Result<std::vector<std::string>> found = platform::Glob(dir / "C[0-9]\\*.dmp");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, std::vector<std::string>{dir / "C1\\Game.dmp"});
  platform::Result<std::vector<std::string>> bad = platform::Glob(dir / "C[\\*.dmp");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "syntax error in pattern");
}

}  // namespace
