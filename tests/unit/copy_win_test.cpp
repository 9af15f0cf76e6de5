// The folder copy on Windows, against the real disk in a temporary folder.
#include <windows.h>
// windows.h turns CopyFile into CopyFileW; this file means the copy package's own.
#undef CopyFile

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/copy.h"
#include "platform/error.h"
#include "temp_dir_win.h"

namespace {

using wintest::TempDir;

// Reads the attributes of path and masks out every bit but the read-only one, so other attributes
// such as archive do not affect the answer.
bool ReadOnly(const std::string& path) {
  return (wintest::Attributes(path) & FILE_ATTRIBUTE_READONLY) != 0;
}

// Filter that accepts every path, for tests that are not about filtering and expect the whole tree
// in the destination.
bool CopyAll(const std::string&) { return true; }

// The source holds one read-only and one writable file: both contents must arrive, and in the
// destination only the first keeps the read-only bit.
TEST(CopyWin, ReadOnlyFileStaysReadOnly) {
  TempDir dir;
  const std::string src = dir / "src";
  ASSERT_TRUE(wintest::MakeDir(src));
  ASSERT_TRUE(wintest::WriteFile(src + "\\locked.log", "read only"));
  ASSERT_TRUE(wintest::WriteFile(src + "\\open.log", "writable"));
  ASSERT_TRUE(wintest::SetReadOnly(src + "\\locked.log", true));

  // The destination does not exist yet; CopyDir creates it, since an existing one is refused (see
  // DestinationAlreadyExists).
  platform::Result<void> err = copy::CopyDir(src, dir / "dst", CopyAll);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(wintest::ReadFile(dir / "dst\\locked.log"), "read only");
  EXPECT_EQ(wintest::ReadFile(dir / "dst\\open.log"), "writable");
  EXPECT_TRUE(ReadOnly(dir / "dst\\locked.log"));
  EXPECT_FALSE(ReadOnly(dir / "dst\\open.log"));

  // CopyFile alone carries the attribute over too, onto a new file.
  err = copy::CopyFile(src + "\\locked.log", dir / "single.log");
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_TRUE(ReadOnly(dir / "single.log"));
  // ... and cannot overwrite a read-only destination (Wine run by root can: it owns every file).
  err = copy::CopyFile(src + "\\open.log", dir / "single.log");
  // The overwrite is checked only when it fails, so a run where it succeeds passes without these
  // checks. The error text is "open", the destination path, and the system's access-denied
  // message, and the destination keeps its old content.
  if (!err.ok()) {
    EXPECT_EQ(err.error().text,
              "open " + (dir / "single.log") + ": " + wintest::SystemMessage(ERROR_ACCESS_DENIED));
    EXPECT_EQ(wintest::ReadFile(dir / "single.log"), "read only");
  }
}

// Each destination names something already on disk: the folder, a plain file, the folder in
// forward slashes with a trailing slash, and the folder in capitals, which Windows takes as the
// same name. All four get the same error text.
TEST(CopyWin, DestinationAlreadyExists) {
  TempDir dir;
  const std::string src = dir / "src";
  ASSERT_TRUE(wintest::MakeDir(src));
  ASSERT_TRUE(wintest::WriteFile(src + "\\Game.log", "log"));
  ASSERT_TRUE(wintest::MakeDir(dir / "folder"));
  ASSERT_TRUE(wintest::WriteFile(dir / "file", "x"));
  for (const std::string& dst :
       {dir / "folder", dir / "file", dir.path() + "/folder/", dir / "FOLDER"}) {
    SCOPED_TRACE(dst);
    platform::Result<void> err = copy::CopyDir(src, dst, CopyAll);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text, "destination already exists");
  }
  // The existing folder received nothing, so the refusal comes before any file is copied.
  EXPECT_FALSE(wintest::Exists(dir / "folder\\Game.log"));
}

TEST(CopyWin, ForwardSlashesNonAsciiNamesAndTheFilter) {
  TempDir dir;
  const std::string src = dir / "Crash \xc3\x9c \xe6\x97\xa5";
  ASSERT_TRUE(wintest::MakeDir(src));
  ASSERT_TRUE(wintest::MakeDir(src + "\\Logs \xce\xa9"));
  ASSERT_TRUE(wintest::WriteFile(src + "\\Game.dmp", "MDMP"));
  ASSERT_TRUE(wintest::WriteFile(src + "\\Logs \xce\xa9\\\xf0\x9f\x98\x80.log", "smile"));
  std::vector<std::string> asked;
  auto filter = [&](const std::string& path) {
    asked.push_back(path);
    // The size check keeps path.size() - 3 from wrapping round on paths under three bytes; such
    // paths are accepted. Only paths ending in "dmp" are rejected.
    return path.size() < 3 || path.substr(path.size() - 3) != "dmp";
  };
  // Forward slashes in, backslashes in what the filter is given.
  std::string forward = src;
  // Every backslash of src becomes '/', so CopyDir is given the source in forward-slash form.
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  platform::Result<void> err = copy::CopyDir(forward, dir / "dst", filter);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(wintest::ReadFile(dir / "dst\\Logs \xce\xa9\\\xf0\x9f\x98\x80.log"), "smile");
  EXPECT_FALSE(wintest::Exists(dir / "dst\\Game.dmp"));
  const std::vector<std::string> want = {src + "\\Game.dmp",
                                         src + "\\Logs \xce\xa9\\\xf0\x9f\x98\x80.log"};
  // The filter is asked about the two files only, never the subfolder, in this order. Each path it
  // gets starts with src in backslash form, not the forward form passed in.
  EXPECT_EQ(asked, want);
}

// A missing source must give ErrorKind::not_exist, and no destination folder may be created.
TEST(CopyWin, MissingSourceDoesNotExist) {
  TempDir dir;
  platform::Result<void> err = copy::CopyDir(dir / "missing", dir / "dst", CopyAll);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, platform::ErrorKind::not_exist) << err.error().text;
  EXPECT_FALSE(wintest::Exists(dir / "dst"));
}

// A junction is skipped whatever it points to: its target's files are not copied through it.
TEST(CopyWin, JunctionIsSkipped) {
  TempDir dir;
  const std::string src = dir / "src";
  ASSERT_TRUE(wintest::MakeDir(src));
  ASSERT_TRUE(wintest::MakeDir(dir / "elsewhere"));
  ASSERT_TRUE(wintest::WriteFile(dir / "elsewhere\\secret.txt", "not to be filed"));
  ASSERT_TRUE(wintest::WriteFile(src + "\\Game.log", "log"));
  // If no junction can be made, the test is skipped rather than failed.
  if (!wintest::MakeJunction(src + "\\linked", dir / "elsewhere")) {
    GTEST_SKIP() << "this system cannot make junctions (Wine refuses reparse points)";
  }
  platform::Result<void> err = copy::CopyDir(src, dir / "dst", CopyAll);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(wintest::ReadFile(dir / "dst\\Game.log"), "log");
  // The junction is not copied, neither as a folder nor through to its target's files.
  EXPECT_FALSE(wintest::Exists(dir / "dst\\linked"));
}

}  // namespace
