// The file-system facility: its pure parts, and the operations that behave alike on every
// system, on the real disk in a temporary folder. What differs (error texts, links, permissions)
// is in fs_posix_test.cpp and fs_win_test.cpp.
#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/path.h"
#include "rename_cases.h"
#include "scoped_temp_dir.h"

namespace platform::fs {
namespace {

// Only symbolic links and junctions (and the unknown tag 0) are links; the Linux subsystem's
// special files are neither links nor data; every other reparse point is the file or folder it
// marks.
TEST(ReparsePointType, OnlySymbolicLinksAndJunctionsAreLinks) {
  struct Row {
    const char* name;
    std::uint32_t tag;
    FileType file;    // for a reparse point whose attributes say file
    FileType folder;  // for one whose attributes say folder
  };
  const Row rows[] = {
      {"symbolic link", 0xA000000C, FileType::symlink, FileType::symlink},
      {"junction (mount point)", 0xA0000003, FileType::symlink, FileType::symlink},
      {"deduplicated file", 0x80000013, FileType::regular, FileType::directory},
      {"system-compressed file", 0x80000017, FileType::regular, FileType::directory},
      {"cloud placeholder", 0x9000001A, FileType::regular, FileType::directory},
      {"cloud placeholder, variant 3", 0x9000301A, FileType::regular, FileType::directory},
      {"single-instance store", 0x80000007, FileType::regular, FileType::directory},
      {"storage tier", 0xC0000004, FileType::regular, FileType::directory},
      {"projected file", 0x9000001C, FileType::regular, FileType::directory},
      {"distributed file system", 0x8000000A, FileType::regular, FileType::directory},
      {"app execution alias", 0x8000001B, FileType::regular, FileType::directory},
      {"a third party's tag", 0x00001234, FileType::regular, FileType::directory},
      {"reserved tag 0: unknown, so never followed", 0, FileType::symlink, FileType::symlink},
      {"reserved tag 1", 1, FileType::regular, FileType::directory},
      {"socket", 0x80000023, FileType::other, FileType::other},
      {"Linux subsystem FIFO", 0x80000024, FileType::other, FileType::other},
      {"Linux subsystem character device", 0x80000025, FileType::other, FileType::other},
      {"Linux subsystem block device", 0x80000026, FileType::other, FileType::other},
      {"Linux subsystem symbolic link", 0xA000001D, FileType::other, FileType::other},
      // Near misses of the link tags are not links.
      {"symbolic link tag without its high bits", 0x0000000C, FileType::regular,
       FileType::directory},
      {"junction tag plus one", 0xA0000004, FileType::regular, FileType::directory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReparsePointType(row.tag, FileType::regular), row.file);
    EXPECT_EQ(ReparsePointType(row.tag, FileType::directory), row.folder);
  }
}

namespace stdfs = std::filesystem;

using renametest::Describe;
using renametest::Make;
using renametest::Write;

class FsOpsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  testutil::ScopedTempDir dir_;
};

TEST_F(FsOpsTest, RenameNeverReplaces) { renametest::ExpectNeverReplaces(dir_.path(), Rename); }

TEST_F(FsOpsTest, RenameReplacingReplacesAFileWhole) {
  Write(dir_ / "new", "new content");
  Write(dir_ / "old", "old content, longer");
  ASSERT_TRUE(RenameReplacing(dir_ / "new", dir_ / "old").ok());
  EXPECT_EQ(Describe(dir_ / "new"), "none");
  EXPECT_EQ(Describe(dir_ / "old"), "file:new content");
  // To a free name it is a plain rename.
  ASSERT_TRUE(RenameReplacing(dir_ / "old", dir_ / "free").ok());
  EXPECT_EQ(Describe(dir_ / "free"), "file:new content");
}

TEST_F(FsOpsTest, RemoveTakesAFileOrAnEmptyFolder) {
  Make("file", dir_ / "file");
  Write(dir_ / "read-only", "x");
  stdfs::permissions(dir_ / "read-only", stdfs::perms::owner_read);
  Make("empty dir", dir_ / "empty dir");
  Make("full dir", dir_ / "full dir");
  for (const std::string name : {"file", "read-only", "empty dir"}) {
    SCOPED_TRACE(name);
    Result<void> removed = Remove(dir_ / name);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(Describe(dir_ / name), "none");
  }
  Result<void> full = Remove(dir_ / "full dir");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::other);
  EXPECT_EQ(Describe(dir_ / "full dir"), "dir:inside,");
}

TEST_F(FsOpsTest, RemoveAllTakesAWholeTree) {
  const std::string tree = dir_ / "tree";
  ASSERT_TRUE(MkdirAll(tree + "/a/b/c", 0755).ok());
  Write(tree + "/top", "1");
  Write(tree + "/a/b/c/deep", "2");
  Write(tree + "/a/read-only", "3");
  stdfs::permissions(tree + "/a/read-only", stdfs::perms::owner_read);
  Write(dir_ / "file", "x");
  for (const std::string& path : {tree, dir_ / "file", dir_ / "missing", dir_ / "file/below"}) {
    SCOPED_TRACE(path);
    Result<void> removed = RemoveAll(path);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(Describe(path), "none");
  }
  EXPECT_EQ(Describe(dir_.path()), "dir:");
}

TEST_F(FsOpsTest, ModificationTimeIsReadAndSet) {
  using std::chrono::system_clock;
  Write(dir_ / "file", "x");
  ASSERT_TRUE(stdfs::create_directory(dir_ / "folder"));
  const auto now = system_clock::now();
  ASSERT_TRUE(Stat(dir_ / "file").ok());
  EXPECT_GT(Stat(dir_ / "file")->modified, now - std::chrono::seconds(60));
  EXPECT_LT(Stat(dir_ / "file")->modified, now + std::chrono::seconds(5));

  const system_clock::time_point times[] = {
      system_clock::time_point(std::chrono::seconds(981173106) + std::chrono::milliseconds(500)),
      system_clock::time_point(std::chrono::seconds(0)),
      system_clock::time_point(std::chrono::seconds(4102444800)),  // 2100-01-01
  };
  for (const auto when : times) {
    SCOPED_TRACE(when.time_since_epoch().count());
    for (const std::string name : {"file", "folder"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(SetModified(dir_ / name, when).ok());
      EXPECT_EQ(Stat(dir_ / name)->modified, when);
      EXPECT_EQ(Lstat(dir_ / name)->modified, when);
    }
    Result<File> file = File::Open(dir_ / "file", File::Mode::read);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->Stat()->modified, when);
    ASSERT_TRUE(file->Close().ok());
    Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
    ASSERT_TRUE(entries.ok());
    for (const DirEntry& e : *entries) EXPECT_EQ(e.info.modified, when) << e.name;
  }
}

TEST_F(FsOpsTest, AbsoluteResolvesAgainstTheWorkingFolder) {
  const std::string cwd = stdfs::current_path().string();
  const std::string here = dir_.path();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"C1", path::Join({cwd, "C1"})},
      {"Crashes/../C1/", path::Join({cwd, "C1"})},
      {".", path::Clean(cwd)},
      {here, path::Clean(here)},
      {path::Join({here, "a", "..", "b"}), path::Join({here, "b"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> absolute = Absolute(c.path);
    ASSERT_TRUE(absolute.ok()) << absolute.error().text;
    EXPECT_EQ(*absolute, c.want);
  }
}

TEST_F(FsOpsTest, MkdirMakesOneLevelOnly) {
  ASSERT_TRUE(Mkdir(dir_ / "one", 0700).ok());
  EXPECT_EQ(Describe(dir_ / "one"), "dir:");
  Result<void> again = Mkdir(dir_ / "one", 0700);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::exists);
  Write(dir_ / "file", "x");
  Result<void> over_file = Mkdir(dir_ / "file", 0700);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().kind, ErrorKind::exists);
  // A parent that is missing, or that vanished under a copy, is never made.
  Result<void> orphan = Mkdir(dir_ / "gone/child", 0700);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind, ErrorKind::not_exist) << orphan.error().text;
  EXPECT_EQ(Describe(dir_ / "gone"), "none");
}

TEST_F(FsOpsTest, SyncDirFlushesAFolder) { EXPECT_TRUE(SyncDir(dir_.path()).ok()); }

TEST_F(FsOpsTest, ALockIsHeldAgainstEveryOtherOpenUntilReleased) {
  const std::string path = dir_ / "work.lock";
  Result<FileLock> missing = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_exist);

  Result<FileLock> first = FileLock::TryLock(path, FileLock::Create::if_missing);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(first->held());
  // Another open of the same file, in this process as in another, finds it held.
  Result<FileLock> second = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::busy) << second.error().text;

  // Moving the lock keeps it held.
  FileLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(FileLock::TryLock(path, FileLock::Create::no).error().kind, ErrorKind::busy);

  moved.Release();
  EXPECT_FALSE(moved.held());
  Result<FileLock> third = FileLock::TryLock(path, FileLock::Create::no);
  EXPECT_TRUE(third.ok()) << third.error().text;
}

TEST_F(FsOpsTest, ALockedFileCanBeReadRenamedAndRemovedAndTheLockFollowsIt) {
  const std::string path = dir_ / "entry";
  Write(path, "the content");
  Result<FileLock> lock = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_TRUE(lock.ok()) << lock.error().text;

  Result<std::string> read = ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "the content");

  const std::string renamed = dir_ / "entry.claimed";
  Result<void> moved = Rename(path, renamed);
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(FileLock::TryLock(renamed, FileLock::Create::no).error().kind, ErrorKind::busy);

  EXPECT_TRUE(lock->Holds(renamed));
  EXPECT_FALSE(lock->Holds(path));
  // Another file put under the name is not the one locked.
  Write(path, "a newer file");
  EXPECT_FALSE(lock->Holds(path));

  Result<void> removed = Remove(renamed);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_FALSE(lock->Holds(renamed));
  lock->Release();
  EXPECT_FALSE(lock->Holds(path));
  EXPECT_EQ(Describe(renamed), "none");
}

}  // namespace
}  // namespace platform::fs
