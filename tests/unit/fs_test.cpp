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
#include <optional>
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
  // Each row gives one tag and the type expected for it under both attribute readings. The table
  // therefore shows where the tag alone decides the result (links and special files) and where the
  // result simply follows the attributes.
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
  // Both expectations in a row look alike in a failure message, so SCOPED_TRACE adds the row's
  // name to tell them apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second argument is the type the attributes already give. For most rows the result just
    // echoes it, which is why each tag is tried with both regular and directory.
    EXPECT_EQ(ReparsePointType(row.tag, FileType::regular), row.file);
    EXPECT_EQ(ReparsePointType(row.tag, FileType::directory), row.folder);
  }
}

// What a listing or an opened handle shows decides what a copy does with an entry: the
// attributes give a folder, a device or a file, and only for a reparse point does the tag count,
// as ReparsePointType judges it. The rows with tag 0 on a reparse point are what Wine reports for
// a folder link's handle: it is never taken for a folder.
TEST(AttributesType, AFolderAFileOrADeviceAndOnlyThenTheTag) {
  // These are single attribute flags, combined with | in the rows. Only the directory, device and
  // reparse-point bits are expected to change an outcome. Rows that add read-only, hidden,
  // archive, offline or recall bits check that those are ignored.
  constexpr std::uint32_t kReadOnly = 0x1;
  constexpr std::uint32_t kHidden = 0x2;
  constexpr std::uint32_t kDirectory = 0x10;
  constexpr std::uint32_t kArchive = 0x20;
  constexpr std::uint32_t kDevice = 0x40;
  constexpr std::uint32_t kNormal = 0x80;
  constexpr std::uint32_t kReparsePoint = 0x400;
  constexpr std::uint32_t kOffline = 0x1000;
  constexpr std::uint32_t kRecallOnDataAccess = 0x400000;
  // The tag values match the rows of the previous test, so both tables agree on what each tag
  // means.
  constexpr std::uint32_t kSymlinkTag = 0xA000000C;
  constexpr std::uint32_t kJunctionTag = 0xA0000003;
  constexpr std::uint32_t kDedupTag = 0x80000013;
  constexpr std::uint32_t kCloudTag = 0x9000001A;
  constexpr std::uint32_t kUnixSocketTag = 0x80000023;
  struct Row {
    const char* name;
    std::uint32_t attributes;
    std::uint32_t tag;
    FileType want;
  };
  // Some rows carry a link's tag without the reparse-point bit. The expected results show that the
  // tag counts only when that bit is set.
  const Row rows[] = {
      {"a plain file", kNormal, 0, FileType::regular},
      {"an archived, read-only, hidden file", kArchive | kReadOnly | kHidden, 0, FileType::regular},
      {"a file with no attribute at all", 0, 0, FileType::regular},
      {"a folder", kDirectory, 0, FileType::directory},
      {"a read-only folder", kDirectory | kReadOnly, 0, FileType::directory},
      {"a device", kDevice, 0, FileType::other},
      {"a file link", kArchive | kReparsePoint, kSymlinkTag, FileType::symlink},
      {"a folder link", kDirectory | kReparsePoint, kSymlinkTag, FileType::symlink},
      {"a junction", kDirectory | kReparsePoint, kJunctionTag, FileType::symlink},
      {"a folder link whose tag is not reported", kDirectory | kReparsePoint, 0, FileType::symlink},
      {"a file link whose tag is not reported", kArchive | kReparsePoint, 0, FileType::symlink},
      {"a deduplicated file", kArchive | kReparsePoint, kDedupTag, FileType::regular},
      {"a cloud file not on the disk", kArchive | kReparsePoint | kOffline | kRecallOnDataAccess,
       kCloudTag, FileType::regular},
      {"a cloud folder", kDirectory | kReparsePoint, kCloudTag, FileType::directory},
      {"a Unix socket", kArchive | kReparsePoint, kUnixSocketTag, FileType::other},
      {"a link's tag on no reparse point: not a link", kArchive, kSymlinkTag, FileType::regular},
      {"a junction's tag on a plain folder: a folder", kDirectory, kJunctionTag,
       FileType::directory},
  };
  // Each row is a single call; the tag is passed even where the attributes make it irrelevant.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AttributesType(row.attributes, row.tag), row.want);
  }
}

namespace stdfs = std::filesystem;

using renametest::Describe;
using renametest::Make;
using renametest::Write;

// Gives each test its own temporary folder through dir_. The expression `dir_ / "name"` yields a
// path string inside that folder, and the tests compare against it with Describe.
class FsOpsTest : public testing::Test {
 protected:
  // Ends the test at once if no temporary folder was made, since every path the tests build starts
  // from it.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // gtest builds a fresh fixture object for each test, so no test sees another test's files.
  testutil::ScopedTempDir dir_;
};

// Rename is passed in as the operation under test, and the shared cases check that it never
// overwrites something already at the target.
TEST_F(FsOpsTest, RenameNeverReplaces) { renametest::ExpectNeverReplaces(dir_.path(), Rename); }

// The target's content is longer than the source's. A replace that wrote over bytes instead of
// swapping in the whole file would leave part of "old content, longer" behind, and the exact match
// below would fail.
TEST_F(FsOpsTest, RenameReplacingReplacesAFileWhole) {
  Write(dir_ / "new", "new content");
  Write(dir_ / "old", "old content, longer");
  ASSERT_TRUE(RenameReplacing(dir_ / "new", dir_ / "old").ok());
  // Describe gives "none" when nothing stands at the path, so the source name is gone after the
  // move.
  EXPECT_EQ(Describe(dir_ / "new"), "none");
  EXPECT_EQ(Describe(dir_ / "old"), "file:new content");
  // To a free name it is a plain rename.
  ASSERT_TRUE(RenameReplacing(dir_ / "old", dir_ / "free").ok());
  EXPECT_EQ(Describe(dir_ / "free"), "file:new content");
}

TEST_F(FsOpsTest, FreeBytesIsTheVolumesFreeSpace) {
  const std::string file = platform::path::Join({dir_.path(), "f"});
  std::ofstream(file) << "x";
  // FreeBytes returns a result that tests as true when it holds a byte count, and otherwise holds
  // an error with a text and a kind.
  const auto in_folder = platform::fs::FreeBytes(dir_.path());
  ASSERT_TRUE(in_folder) << in_folder.error().text;
  // The system's own figure for the same volume, within what others write meanwhile.
  const std::uintmax_t system = std::filesystem::space(dir_.path()).available;
  // Both values are unsigned, so the smaller is taken from the larger; a plain subtraction could
  // wrap around to a huge number.
  const std::uint64_t gap = *in_folder > system ? *in_folder - system : system - *in_folder;
  // 64 << 20 is 67,108,864 bytes, a 64 MiB allowance for other writers on the volume between the
  // two readings.
  EXPECT_LT(gap, std::uint64_t{64} << 20) << *in_folder << " " << system;
  // A path that does not exist gets no figure, not even its parent's volume's; it fails with
  // not_exist.
  const auto missing = platform::fs::FreeBytes(platform::path::Join({dir_.path(), "none"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_exist) << missing.error().text;
}

TEST_F(FsOpsTest, RemoveTakesAFileOrAnEmptyFolder) {
  Make("file", dir_ / "file");
  Write(dir_ / "read-only", "x");
  // Leaving only the owner's read permission checks that Remove still deletes a file marked
  // read-only.
  stdfs::permissions(dir_ / "read-only", stdfs::perms::owner_read);
  Make("empty dir", dir_ / "empty dir");
  Make("full dir", dir_ / "full dir");
  // The three entries that must go are removed in a loop; the full folder is tried apart below,
  // because it must fail.
  for (const std::string name : {"file", "read-only", "empty dir"}) {
    SCOPED_TRACE(name);
    Result<void> removed = Remove(dir_ / name);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(Describe(dir_ / name), "none");
  }
  Result<void> full = Remove(dir_ / "full dir");
  ASSERT_FALSE(full.ok());
  // A folder with content fails with kind other and keeps that content: "dir:inside," lists the
  // one entry Make put in it.
  EXPECT_EQ(full.error().kind, ErrorKind::other);
  EXPECT_EQ(Describe(dir_ / "full dir"), "dir:inside,");
}

TEST_F(FsOpsTest, RemoveAllTakesAWholeTree) {
  const std::string tree = dir_ / "tree";
  // All three levels are made in one call, then files are placed at the top, at the deepest level
  // and in between.
  ASSERT_TRUE(MkdirAll(tree + "/a/b/c", 0755).ok());
  Write(tree + "/top", "1");
  Write(tree + "/a/b/c/deep", "2");
  Write(tree + "/a/read-only", "3");
  // A read-only file inside the tree checks that RemoveAll is not stopped by it.
  stdfs::permissions(tree + "/a/read-only", stdfs::perms::owner_read);
  Write(dir_ / "file", "x");
  // The four paths are a tree, a plain file, a missing path and a path through a file. RemoveAll
  // must report success for each one, so a path with nothing to remove counts as done.
  for (const std::string& path : {tree, dir_ / "file", dir_ / "missing", dir_ / "file/below"}) {
    SCOPED_TRACE(path);
    Result<void> removed = RemoveAll(path);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(Describe(path), "none");
  }
  // "dir:" with nothing after it means the temporary folder itself is left, and left empty.
  EXPECT_EQ(Describe(dir_.path()), "dir:");
}

TEST_F(FsOpsTest, ModificationTimeIsReadAndSet) {
  using std::chrono::system_clock;
  Write(dir_ / "file", "x");
  ASSERT_TRUE(stdfs::create_directory(dir_ / "folder"));
  // Taken after the write, so the file's time must fall in a window from 60 seconds before to 5
  // seconds after this moment.
  const auto now = system_clock::now();
  ASSERT_TRUE(Stat(dir_ / "file").ok());
  EXPECT_GT(Stat(dir_ / "file")->modified, now - std::chrono::seconds(60));
  EXPECT_LT(Stat(dir_ / "file")->modified, now + std::chrono::seconds(5));

  // The first time has a 500 ms fraction, so the exact match checks that sub-second precision
  // survives a set and a read. Zero is the epoch itself. The last time is too large for a signed
  // 32-bit count of seconds.
  const system_clock::time_point times[] = {
      system_clock::time_point(std::chrono::seconds(981173106) + std::chrono::milliseconds(500)),
      system_clock::time_point(std::chrono::seconds(0)),
      system_clock::time_point(std::chrono::seconds(4102444800)),  // 2100-01-01
  };
  for (const auto when : times) {
    // A failure then shows the time's tick count, naming which of the three times failed.
    SCOPED_TRACE(when.time_since_epoch().count());
    for (const std::string name : {"file", "folder"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(SetModified(dir_ / name, when).ok());
      // Stat and Lstat must agree here, since neither path is a link.
      EXPECT_EQ(Stat(dir_ / name)->modified, when);
      EXPECT_EQ(Lstat(dir_ / name)->modified, when);
    }
    // An open handle's own Stat must report the time that was just set by path.
    Result<File> file = File::Open(dir_ / "file", File::Mode::read);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->Stat()->modified, when);
    ASSERT_TRUE(file->Close().ok());
    Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
    ASSERT_TRUE(entries.ok());
    // The inner loop set both entries of the temporary folder to the same time, so every listed
    // entry must show it.
    for (const DirEntry& e : *entries) EXPECT_EQ(e.info.modified, when) << e.name;
  }
}

TEST_F(FsOpsTest, AbsoluteResolvesAgainstTheWorkingFolder) {
  // The working folder is read once. Neither "C1" nor "Crashes" is created, so Absolute must
  // resolve and clean these paths without the names existing.
  const std::string cwd = stdfs::current_path().string();
  const std::string here = dir_.path();
  struct Case {
    std::string path;
    std::string want;
  };
  // For example, "Crashes/../C1/" has its ".." step and trailing separator removed, giving the
  // working folder joined with "C1".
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

// An open folder lists, opens and makes its entries as what they are, on every system.
TEST_F(FsOpsTest, AnOpenFolderListsOpensAndMakesItsEntries) {
  // "b.log" is made before "a folder", yet the listing below is expected in name order, not the
  // order of creation.
  Write(dir_ / "b.log", "bee");
  Make("full dir", dir_ / "a folder");
  Result<Dir> dir = Dir::Open(dir_.path(), Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  Result<std::vector<Dir::Listed>> listed = dir->List();
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  // Exactly two entries, so the listing leaves out "." and "..".
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "a folder");
  EXPECT_EQ((*listed)[0].type, FileType::directory);
  EXPECT_EQ((*listed)[1].name, "b.log");
  EXPECT_EQ((*listed)[1].type, FileType::regular);

  // Each opens as what it is, and as nothing else.
  Result<std::optional<Dir>> folder = dir->OpenFolder("a folder");
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  ASSERT_TRUE(folder->has_value());
  // Opening relative to the subfolder's handle reaches the file that Make put inside it.
  Result<std::optional<File>> inside = (*folder)->OpenFile("inside");
  ASSERT_TRUE(inside.ok()) << inside.error().text;
  EXPECT_TRUE(inside->has_value());
  Result<std::optional<File>> folder_as_file = dir->OpenFile("a folder");
  ASSERT_TRUE(folder_as_file.ok()) << folder_as_file.error().text;
  EXPECT_FALSE(folder_as_file->has_value());
  Result<std::optional<Dir>> file_as_folder = dir->OpenFolder("b.log");
  ASSERT_TRUE(file_as_folder.ok()) << file_as_folder.error().text;
  EXPECT_FALSE(file_as_folder->has_value());
  Result<std::optional<File>> missing = dir->OpenFile("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_exist) << missing.error().text;

  // Made new, or not at all.
  Result<Dir> made = dir->MakeFolder("new", 0700);
  ASSERT_TRUE(made.ok()) << made.error().text;
  Result<File> file = made->MakeFile("new.log", 0644);
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE(file->Write("written").ok());
  ASSERT_TRUE(file->Close().ok());
  // Sync is called on the new folder after its entry is written and closed.
  EXPECT_TRUE(made->Sync().ok());
  EXPECT_EQ(Describe(dir_ / "new"), "dir:new.log,");
  // For every name already present, whatever its kind, both MakeFile and MakeFolder refuse with
  // exists rather than opening or replacing it.
  for (const std::string name : {"b.log", "a folder", "new"}) {
    SCOPED_TRACE(name);
    Result<File> again = dir->MakeFile(name, 0644);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::exists) << again.error().text;
    Result<Dir> again_folder = dir->MakeFolder(name, 0700);
    ASSERT_FALSE(again_folder.ok());
    EXPECT_EQ(again_folder.error().kind, ErrorKind::exists) << again_folder.error().text;
  }
  // The failed attempts left the file's content as it was.
  EXPECT_EQ(Describe(dir_ / "b.log"), "file:bee");
  // A file cannot be opened as a folder, even when following is asked for.
  EXPECT_FALSE(Dir::Open(dir_ / "b.log", Dir::Follow::yes).ok());
}

// RemoveFolder takes a whole folder, and leaves a file alone.
TEST_F(FsOpsTest, RemoveFolderTakesAFolderOnly) {
  Make("full dir", dir_ / "folder");
  Write(dir_ / "file", "x");
  // RemoveFolder refuses a file, and the file stays with its content.
  Result<void> file = RemoveFolder(dir_ / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(Describe(dir_ / "file"), "file:x");
  Result<void> removed = RemoveFolder(dir_ / "folder");
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_EQ(Describe(dir_ / "folder"), "none");
  // A second removal of a folder already gone still succeeds, so nothing to remove counts as done.
  EXPECT_TRUE(RemoveFolder(dir_ / "folder").ok());
}

TEST_F(FsOpsTest, MkdirMakesOneLevelOnly) {
  ASSERT_TRUE(Mkdir(dir_ / "one", 0700).ok());
  EXPECT_EQ(Describe(dir_ / "one"), "dir:");
  Result<void> again = Mkdir(dir_ / "one", 0700);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::exists);
  Write(dir_ / "file", "x");
  // A file standing at the name is also reported as exists, not as some other error.
  Result<void> over_file = Mkdir(dir_ / "file", 0700);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().kind, ErrorKind::exists);
  // A parent that is missing, or that vanished under a copy, is never made.
  Result<void> orphan = Mkdir(dir_ / "gone/child", 0700);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind, ErrorKind::not_exist) << orphan.error().text;
  // The missing parent is not made as a side effect of the failed call.
  EXPECT_EQ(Describe(dir_ / "gone"), "none");
}

// Only success is checked, on the existing temporary folder.
TEST_F(FsOpsTest, SyncDirFlushesAFolder) { EXPECT_TRUE(SyncDir(dir_.path()).ok()); }

TEST_F(FsOpsTest, ALockIsHeldAgainstEveryOtherOpenUntilReleased) {
  const std::string path = dir_ / "work.lock";
  // With Create::no, a missing file is an error of kind not_exist, and no lock file is made.
  Result<FileLock> missing = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_exist);

  // Create::if_missing makes the file and then locks it.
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
  // A fresh attempt right after the move still finds the lock busy.
  EXPECT_EQ(FileLock::TryLock(path, FileLock::Create::no).error().kind, ErrorKind::busy);

  // After Release, held() is false and the next TryLock below succeeds.
  moved.Release();
  EXPECT_FALSE(moved.held());
  Result<FileLock> third = FileLock::TryLock(path, FileLock::Create::no);
  EXPECT_TRUE(third.ok()) << third.error().text;
}

TEST_F(FsOpsTest, ALockedFileCanBeReadRenamedAndRemovedAndTheLockFollowsIt) {
  const std::string path = dir_ / "entry";
  Write(path, "the content");
  // The file already exists, so Create::no is enough to lock it.
  Result<FileLock> lock = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_TRUE(lock.ok()) << lock.error().text;

  // The lock does not stop a plain read from this process.
  Result<std::string> read = ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "the content");

  const std::string renamed = dir_ / "entry.claimed";
  // The locked file can be renamed while the lock is held.
  Result<void> moved = Rename(path, renamed);
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  // The lock stays with the file under its new name: a new attempt there finds it busy.
  EXPECT_EQ(FileLock::TryLock(renamed, FileLock::Create::no).error().kind, ErrorKind::busy);

  // Holds checks whether the file now at the given path is the one the lock holds.
  EXPECT_TRUE(lock->Holds(renamed));

  Result<void> removed = Remove(renamed);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  // The file is removed while still locked, and only then is the lock released.
  lock->Release();
  EXPECT_FALSE(lock->Holds(path));
  EXPECT_EQ(Describe(renamed), "none");
}

// A lock holds the file it locked, not whatever comes to stand under its name later.
TEST_F(FsOpsTest, ALockHoldsTheFileItLockedNotANewerOneOfTheSameName) {
  const std::string path = dir_ / "entry";
  Write(path, "the content");
  Result<FileLock> lock = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  EXPECT_TRUE(lock->Holds(path));
  const std::string renamed = dir_ / "entry.claimed";
  ASSERT_TRUE(Rename(path, renamed).ok());
  EXPECT_TRUE(lock->Holds(renamed));
  EXPECT_FALSE(lock->Holds(path));
  // A new file at the old name is a different file, so Holds stays false for that name.
  Write(path, "a newer file");
  EXPECT_FALSE(lock->Holds(path));
}

// Only a path that is surely no folder counts: nothing there, or a file; a folder is one.
TEST(SurelyNoFolder, TellsAbsentFromPresent) {
  // A local temporary folder is used, since this test has no fixture.
  const testutil::ScopedTempDir temp;
  const std::string folder = temp / "Crash-1";
  const std::string file = temp / "file.txt";
  std::filesystem::create_directories(folder);
  std::ofstream(file) << "x";
  const struct {
    std::string name;
    std::string path;
    bool none;
  } rows[] = {
      {"a folder", folder, false},
      {"a folder with a separator after it", folder + "/", false},
      {"nothing there", temp / "Missing", true},
      {"below nothing", temp / "Missing/Crash-1", true},
      {"a file", file, true},
      {"a path through a file", file + "/below", true},
      {"a relative word", "no-such-word-for-a-folder", true},
      {"empty", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is printed with a failure, since names like "below nothing" do not show it.
    EXPECT_EQ(SurelyNoFolder(row.path), row.none) << row.path;
  }
}

}  // namespace
}  // namespace platform::fs
