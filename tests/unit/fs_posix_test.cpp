#include "platform/fs/fs_posix.h"
#include "platform/fs/fs.h"
#include "rename_cases.h"
#include "scoped_temp_dir.h"
#include "unusual_files_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

using ScopedTempDir = testutil::ScopedTempDir;

// Sets the process's umask for one test, so that permission bits can be predicted.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that are not all the same, so a misplaced block shows.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
  return s;
}

class FsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  ScopedTempDir dir_;
};

// A write that meets a full disk: the device that is always full.
Result<void> WriteToFullDevice() {
  Result<File> full = File::Open("/dev/full", File::Mode::create_read_write);
  if (!full) return full.error();
  Result<void> written = full->Write("x");
  full->Close();
  return written;
}

TEST_F(FsTest, ErrorsNameTheOperationAndThePath) {
  Write(dir_ / "file", "x");
  const std::string missing = dir_ / "missing";
  const std::string through_file = dir_ / "file/inside";
  const std::string dangling = dir_ / "share";
  stdfs::create_directory_symlink(dir_ / "unmounted", dangling);

  struct Case {
    std::string what;
    Result<void> err;
    std::string want_text;
    ErrorKind want_kind;
  };
  const Case cases[] = {
      {"Stat", Stat(missing).error(), "stat " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"Lstat", Lstat(missing).error(), "lstat " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"Stat through a file", Stat(through_file).error(),
       "stat " + through_file + ": not a directory", ErrorKind::not_exist},
      {"ReadDir", ReadDir(missing).error(), "open " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"ReadDir of a file", ReadDir(dir_ / "file").error(),
       "open " + (dir_ / "file") + ": not a directory", ErrorKind::not_exist},
      {"ReadFile", ReadFile(missing).error(), "open " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"ReadFile of a folder", ReadFile(dir_.path()).error(),
       "read " + dir_.path() + ": is a directory", ErrorKind::other},
      {"Open", File::Open(missing, File::Mode::read).error(),
       "open " + missing + ": no such file or directory", ErrorKind::not_exist},
      {"Open a folder for writing", File::Open(dir_.path(), File::Mode::create_read_write).error(),
       "open " + dir_.path() + ": is a directory", ErrorKind::other},
      {"Chmod", Chmod(missing, 0644), "chmod " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"MkdirAll through a file", MkdirAll(through_file + "/deeper", 0755),
       "mkdir " + (dir_ / "file") + ": not a directory", ErrorKind::not_exist},
      {"Rename from nothing", Rename(missing, dir_ / "x"),
       "rename " + missing + " " + (dir_ / "x") + ": no such file or directory",
       ErrorKind::not_exist},
      {"Rename into a missing folder", Rename(dir_ / "file", dir_ / "no/such"),
       "rename " + (dir_ / "file") + " " + (dir_ / "no/such") + ": no such file or directory",
       ErrorKind::not_exist},
      {"RenameReplacing from nothing", RenameReplacing(missing, dir_ / "file"),
       "rename " + missing + " " + (dir_ / "file") + ": no such file or directory",
       ErrorKind::not_exist},
      {"Remove", Remove(missing), "remove " + missing + ": no such file or directory",
       ErrorKind::not_exist},
      {"Remove a full folder", Remove(dir_.path()),
       "remove " + dir_.path() + ": directory not empty", ErrorKind::other},
      {"SetModified", SetModified(missing, std::chrono::system_clock::now()),
       "chtimes " + missing + ": no such file or directory", ErrorKind::not_exist},
      // A link to nothing stands for a mount whose share is gone: what is missing is its
      // target, so the folder may be made once it is back.
      {"MkdirAll through a dangling link", MkdirAll(dangling + "/deeper", 0755),
       "mkdir " + dangling + ": no such file or directory", ErrorKind::not_exist},
      {"Write to a full device", WriteToFullDevice(), "write /dev/full: no space left on device",
       ErrorKind::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.error().text, c.want_text);
    EXPECT_EQ(c.err.error().kind, c.want_kind);
  }
}

TEST_F(FsTest, StatFollowsLinksAndLstatDoesNot) {
  ScopedUmask umask(022);
  Write(dir_ / "file", "12345");
  ASSERT_EQ(::chmod((dir_ / "file").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("file", (dir_ / "to_file").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (dir_ / "to_folder").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    FileType stat_type;
    FileType lstat_type;
  };
  const Case cases[] = {
      {"file", FileType::regular, FileType::regular},
      {"folder", FileType::directory, FileType::directory},
      {"to_file", FileType::regular, FileType::symlink},
      {"to_folder", FileType::directory, FileType::symlink},
      {"fifo", FileType::other, FileType::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileInfo> followed = Stat(dir_ / c.name);
    Result<FileInfo> own = Lstat(dir_ / c.name);
    ASSERT_TRUE(followed.ok()) << followed.error().text;
    ASSERT_TRUE(own.ok()) << own.error().text;
    EXPECT_EQ(followed->type, c.stat_type);
    EXPECT_EQ(own->type, c.lstat_type);
  }
  EXPECT_EQ(Stat(dir_ / "file")->size, 5u);
  EXPECT_EQ(Stat(dir_ / "file")->mode, 0640u);
  EXPECT_EQ(Stat(dir_ / "folder")->mode, 0750u);
  EXPECT_EQ(Stat(dir_ / "to_file")->mode, 0640u);
}

TEST_F(FsTest, ReadDirSortsByBytesAndGivesEachEntrysOwnStatus) {
  const std::vector<std::string> names = {"b", "B", "a", "_", "Z", "a.dmp", "\xc3\xa9", "1"};
  for (const std::string& name : names) Write(dir_ / name, name);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", (dir_ / "link").c_str()), 0);

  Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  std::vector<std::string> got;
  for (const DirEntry& e : *entries) got.push_back(e.name);
  // Upper case before lower case, non-ASCII (0xC3) last; no "." or "..".
  const std::vector<std::string> want = {"1",     "B", "Z",    "_",   "a",
                                         "a.dmp", "b", "link", "sub", "\xc3\xa9"};
  EXPECT_EQ(got, want);
  for (const DirEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    if (e.name == "link") {
      EXPECT_EQ(e.info.type, FileType::symlink);
    } else if (e.name == "sub") {
      EXPECT_EQ(e.info.type, FileType::directory);
    } else {
      EXPECT_EQ(e.info.type, FileType::regular);
      EXPECT_EQ(e.info.size, e.name.size());
    }
  }

  Result<std::vector<DirEntry>> empty = ReadDir(dir_ / "sub");
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsTest, MkdirAllCreatesParentsWithTheGivenBits) {
  ScopedUmask umask(022);
  const std::string deep = dir_ / "a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0750).ok());
  for (const std::string& path : {dir_ / "a", dir_ / "a/b", deep}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);
  }
  // Already there, with or without a trailing separator: fine.
  EXPECT_TRUE(MkdirAll(deep, 0700).ok());
  EXPECT_TRUE(MkdirAll(deep + "/", 0700).ok());
  EXPECT_TRUE(MkdirAll(dir_ / "x/y/", 0755).ok());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "x/y"));
  // A file in the way is an error, not a success.
  Write(dir_ / "file", "");
  Result<void> err = MkdirAll(dir_ / "file", 0755);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text, "mkdir " + (dir_ / "file") + ": not a directory");
}

TEST_F(FsTest, ChmodSetsThePermissionBits) {
  Write(dir_ / "file", "x");
  for (std::uint32_t mode : {0444u, 0600u, 0755u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Chmod(dir_ / "file", mode).ok());
    EXPECT_EQ(Stat(dir_ / "file")->mode, mode);
  }
}

TEST_F(FsTest, ReadFileReturnsEveryByte) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    Write(dir_ / "file", content);
    Result<std::string> got = ReadFile(dir_ / "file");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_TRUE(*got == content);
  }
}

TEST_F(FsTest, CreateTruncatesAndUsesThePermissionBits) {
  ScopedUmask umask(0);
  const std::string path = dir_ / "new";
  {
    Result<File> file = File::Open(path, File::Mode::create_read_write, 0640);
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file->Write("a longer first content").ok());
    ASSERT_TRUE(file->Sync().ok());
    ASSERT_TRUE(file->Close().ok());
  }
  EXPECT_EQ(Stat(path)->mode, 0640u);
  {
    Result<File> file = File::Open(path, File::Mode::create_read_write, 0600);
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file->Write("short").ok());
    ASSERT_TRUE(file->Chmod(0444).ok());
    EXPECT_EQ(file->Stat()->mode, 0444u);
    EXPECT_EQ(file->Stat()->size, 5u);
    ASSERT_TRUE(file->Close().ok());
  }
  EXPECT_EQ(Slurp(path), "short");
  EXPECT_EQ(Stat(path)->mode, 0444u);

  Result<File> reader = File::Open(path, File::Mode::read);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  char buffer[16];
  Result<std::size_t> n = reader->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(std::string(buffer, *n), "short");
  EXPECT_EQ(*reader->Read(buffer, sizeof buffer), 0u);
  Result<void> write_err = reader->Write("x");
  ASSERT_FALSE(write_err.ok());
  EXPECT_EQ(write_err.error().text, "write " + path + ": bad file descriptor");
}

TEST_F(FsTest, CloseTwiceIsAnError) {
  Result<File> file = File::Open(dir_ / "f", File::Mode::create_read_write);
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(file->path(), dir_ / "f");
  ASSERT_TRUE(file->Close().ok());
  Result<void> again = file->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "close " + (dir_ / "f") + ": file already closed");
  EXPECT_FALSE(file->Sync().ok());
}

TEST_F(FsTest, CopyFromCopiesFromTheCurrentPosition) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{10}, std::size_t{1 << 20}, std::size_t{5 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    Write(dir_ / "src", content);
    Result<File> src = File::Open(dir_ / "src", File::Mode::read);
    Result<File> dst = File::Open(dir_ / "dst", File::Mode::create_read_write);
    ASSERT_TRUE(src.ok() && dst.ok());
    // Skip the first bytes: the copy takes what is left.
    const std::size_t skip = size < 4 ? size : 4;
    char head[4];
    ASSERT_EQ(*src->Read(head, skip), skip);
    ASSERT_TRUE(dst->Write("HEAD").ok());
    Result<void> err = dst->CopyFrom(*src);
    ASSERT_TRUE(err.ok()) << err.error().text;
    ASSERT_TRUE(dst->Close().ok());
    EXPECT_TRUE(Slurp(dir_ / "dst") == "HEAD" + content.substr(skip));
  }
}

// /proc files call themselves regular and empty; their content must still come through.
TEST_F(FsTest, CopyFromPseudoFileCopiesItsContent) {
  Result<std::string> want = ReadFile("/proc/version");
  if (!want.ok()) GTEST_SKIP() << "no /proc here";
  ASSERT_FALSE(want->empty());
  Result<File> src = File::Open("/proc/version", File::Mode::read);
  Result<File> dst = File::Open(dir_ / "dst", File::Mode::create_read_write);
  ASSERT_TRUE(src.ok() && dst.ok());
  ASSERT_TRUE(dst->CopyFrom(*src).ok());
  ASSERT_TRUE(dst->Close().ok());
  EXPECT_EQ(Slurp(dir_ / "dst"), *want);
}

// Opening a FIFO for reading waits for a writer unless asked not to. Bounded: if the open
// hangs, the test opens the FIFO itself to release it, and fails.
TEST_F(FsTest, OpeningAFifoForReadingDoesNotWait) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] {
    Result<File> file = File::Open(fifo, File::Mode::read);
    if (!file) return std::string("error: ") + file.error().text;
    char buffer[8];
    Result<std::size_t> n = file->Read(buffer, sizeof buffer);  // no writer: end of file
    return n ? std::to_string(*n) : "error: " + n.error().text;
  });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    FAIL() << "opening a FIFO for reading hung";
  }
  EXPECT_EQ(reading.get(), "0");
}

// Where the file system cannot refuse to replace, the rename still never replaces.
TEST_F(FsTest, RenameWithoutTheSystemsHelpNeverReplaces) {
  renametest::ExpectNeverReplaces(dir_.path(), RenameWithoutNoReplace);
}

// A link is renamed as itself, and counts as something in the way.
TEST_F(FsTest, RenameTakesALinkAsItself) {
  Write(dir_ / "file", "x");
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir_ / "link").c_str()), 0);
  struct Case {
    std::string from;
    std::string to;
  };
  const Case refused[] = {{"file", "dangling"}, {"link", "file"}, {"folder", "dangling"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.from + " onto " + c.to);
    Result<void> renamed = Rename(dir_ / c.from, dir_ / c.to);
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().kind, ErrorKind::exists);
  }
  EXPECT_EQ(stdfs::read_symlink(dir_ / "dangling"), "nowhere");
  EXPECT_EQ(Slurp(dir_ / "file"), "x");
  ASSERT_TRUE(Rename(dir_ / "link", dir_ / "moved").ok());
  EXPECT_EQ(stdfs::read_symlink(dir_ / "moved"), "file");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "link")));
}

// Remove takes a link away, never what it points to.
TEST_F(FsTest, RemoveTakesALinkNotItsTarget) {
  Write(dir_ / "target", "kept");
  ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
  Write(dir_ / "folder/inside", "kept too");
  ASSERT_EQ(::symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (dir_ / "folder link").c_str()), 0);
  for (const std::string name : {"link", "folder link"}) {
    SCOPED_TRACE(name);
    Result<void> removed = Remove(dir_ / name);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / name)));
  }
  EXPECT_EQ(Slurp(dir_ / "target"), "kept");
  EXPECT_EQ(Slurp(dir_ / "folder/inside"), "kept too");
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  ScopedTempDir outside;
  Write(outside / "keep", "kept");
  const std::string tree = dir_ / "tree";
  ASSERT_TRUE(MkdirAll(tree + "/a/b", 0755).ok());
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/a/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (tree + "/a/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree + "/a/b/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "link-to-outside").c_str()), 0);

  struct Case {
    std::string what;
    std::string path;
  };
  const Case cases[] = {
      {"a tree with links and a FIFO", tree},
      {"a link to a folder: the link only", dir_ / "link-to-outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<void> removed = RemoveAll(c.path);
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c.path)));
  }
  EXPECT_EQ(Slurp(outside / "keep"), "kept");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside.path()), stdfs::directory_iterator()),
            1);
  EXPECT_TRUE(stdfs::is_empty(dir_.path()));
}

// Nothing in /proc can be removed, not even by root: RemoveAll goes on past each refusal and
// reports the first and how many more.
TEST_F(FsTest, RemoveAllReportsWhatItCouldNotRemove) {
  const std::string fdinfo = "/proc/self/fdinfo";
  if (!Stat(fdinfo).ok()) GTEST_SKIP() << "no /proc here";
  Result<void> removed = RemoveAll(fdinfo);
  ASSERT_FALSE(removed.ok());
  const std::string& text = removed.error().text;
  EXPECT_EQ(text.rfind("remove " + fdinfo + "/", 0), 0u) << text;
  EXPECT_NE(text.find(": operation not permitted (and "), std::string::npos) << text;
  EXPECT_EQ(text.back(), ')') << text;
  EXPECT_TRUE(Stat(fdinfo + "/0").ok());
}

// The lock belongs to the process that took it: while it lives, the lock is held; once it is
// killed, however abruptly, the system releases it.
TEST_F(FsTest, ALockIsReleasedWhenItsProcessIsKilled) {
  const std::string path = dir_.path() + "/run.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<FileLock> lock = FileLock::TryLock(path, FileLock::Create::if_missing);
    const char byte = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');

  Result<FileLock> while_alive = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_FALSE(while_alive.ok());
  EXPECT_EQ(while_alive.error().kind, ErrorKind::busy);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  Result<FileLock> after = FileLock::TryLock(path, FileLock::Create::no);
  EXPECT_TRUE(after.ok()) << after.error().text;
}

// Entries of every kind, for the tests of what an open folder opens: a file, a folder, links to
// both and one that leads nowhere, a FIFO and a socket.
class DirTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    Write(dir_ / "file", "content");
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0750), 0);
    Write(dir_ / "folder/inside", "inside");
    ASSERT_EQ(::symlink("file", (dir_ / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink("folder", (dir_ / "link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    testutil::MakeSocket(dir_ / "socket");
  }

  // Runs `open` on another thread; if it has not ended after 10 s, releases the FIFO by opening
  // it for writing, so that the test ends, and fails.
  template <typename Open>
  void Bounded(Open open) {
    auto opening = std::async(std::launch::async, open);
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int fd = ::open((dir_ / "fifo").c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      opening.wait();
      FAIL() << "an open waited on the FIFO";
    }
  }
};

TEST_F(DirTest, ListsEveryEntryWithTheTypeTheListingShows) {
  Result<Dir> dir = Dir::Open(dir_.path(), Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  Result<std::vector<Dir::Listed>> listed = dir->List();
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::vector<std::pair<std::string, FileType>> got;
  for (const Dir::Listed& entry : *listed) got.emplace_back(entry.name, entry.type);
  const std::vector<std::pair<std::string, FileType>> want = {
      {"dangling", FileType::symlink},     {"fifo", FileType::other},
      {"file", FileType::regular},         {"folder", FileType::directory},
      {"link-to-file", FileType::symlink}, {"link-to-folder", FileType::symlink},
      {"socket", FileType::other},
  };
  EXPECT_EQ(got, want);
  // Listing again gives the same: the listing has a position of its own.
  Result<std::vector<Dir::Listed>> again = dir->List();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), want.size());
}

// An entry is opened as itself and judged by what was opened: only a folder as a folder, only a
// regular file as a file; a link is never followed and a FIFO never waited on.
TEST_F(DirTest, OpensAnEntryOnlyAsWhatItIs) {
  Result<Dir> dir = Dir::Open(dir_.path(), Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  struct Row {
    std::string name;
    bool opens_as_folder;
    bool opens_as_file;
  };
  const Row rows[] = {
      {"file", false, true},          {"folder", true, false},
      {"link-to-file", false, false}, {"link-to-folder", false, false},
      {"dangling", false, false},     {"fifo", false, false},
      {"socket", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bounded([&] {
      Result<std::optional<Dir>> folder = dir->OpenFolder(row.name);
      ASSERT_TRUE(folder.ok()) << folder.error().text;
      EXPECT_EQ(folder->has_value(), row.opens_as_folder);
      if (folder->has_value()) {
        EXPECT_EQ((*folder)->path(), dir_ / row.name);
      }
      Result<std::optional<File>> file = dir->OpenFile(row.name);
      ASSERT_TRUE(file.ok()) << file.error().text;
      EXPECT_EQ(file->has_value(), row.opens_as_file);
    });
  }
  Result<std::optional<File>> file = dir->OpenFile("file");
  ASSERT_TRUE(file.ok() && file->has_value());
  char buffer[16];
  Result<std::size_t> n = (*file)->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(std::string(buffer, *n), "content");
  EXPECT_EQ((*file)->path(), dir_ / "file");

  // What is not there at all is an error, naming the entry's path.
  Result<std::optional<File>> missing = dir->OpenFile("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::not_exist);
}

TEST_F(DirTest, OpenFollowsALinkOnlyWhenAskedTo) {
  Result<Dir> followed = Dir::Open(dir_ / "link-to-folder", Dir::Follow::yes);
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  Result<std::optional<File>> inside = followed->OpenFile("inside");
  ASSERT_TRUE(inside.ok() && inside->has_value());

  Result<Dir> refused = Dir::Open(dir_ / "link-to-folder", Dir::Follow::no);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "open " + (dir_ / "link-to-folder") + ": not a directory");
  Result<Dir> file = Dir::Open(dir_ / "file", Dir::Follow::yes);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text, "open " + (dir_ / "file") + ": not a directory");
  Bounded([&] { EXPECT_FALSE(Dir::Open(dir_ / "fifo", Dir::Follow::yes).ok()); });
}

// What the folder makes is new: anything at the name, a link that leads nowhere included, is
// there already, and nothing is made where a link leads.
TEST_F(DirTest, MakesOnlyNewEntriesAndNeverThroughALink) {
  ScopedUmask umask(0);
  Result<Dir> dir = Dir::Open(dir_.path(), Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  for (const std::string name :
       {"file", "folder", "link-to-file", "link-to-folder", "dangling", "fifo", "socket"}) {
    SCOPED_TRACE(name);
    Result<File> file = dir->MakeFile(name, 0600);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind, ErrorKind::exists) << file.error().text;
    EXPECT_EQ(file.error().text, "open " + (dir_ / name) + ": file exists");
    Result<Dir> folder = dir->MakeFolder(name, 0700);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind, ErrorKind::exists) << folder.error().text;
    EXPECT_EQ(folder.error().text, "mkdir " + (dir_ / name) + ": file exists");
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "nowhere")));
  EXPECT_EQ(Slurp(dir_ / "file"), "content");

  Result<Dir> made = dir->MakeFolder("new", 0751);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(made->path(), dir_ / "new");
  Result<FileInfo> info = made->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->type, FileType::directory);
  EXPECT_EQ(info->mode, 0751u);
  Result<File> file = made->MakeFile("new.log", 0640);
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE(file->Write("written").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_TRUE(made->Sync().ok());
  EXPECT_EQ(Slurp(dir_ / "new/new.log"), "written");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "new/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A folder held open stays the one it opened: moved away and replaced by a link, it is still
// where its entries go; removed, it takes no new entries.
TEST_F(DirTest, AnOpenFolderIsNeverLeftForWhatTakesItsPlace) {
  Result<Dir> dir = Dir::Open(dir_ / "folder", Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  ScopedTempDir elsewhere;
  ASSERT_EQ(::rename((dir_ / "folder").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir_ / "folder").c_str()), 0);
  Result<File> file = dir->MakeFile("made", 0600);
  ASSERT_TRUE(file.ok()) << file.error().text;
  file->Close();
  ASSERT_TRUE(dir->MakeFolder("sub", 0700).ok());
  Result<std::optional<File>> inside = dir->OpenFile("inside");
  ASSERT_TRUE(inside.ok() && inside->has_value());
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
  EXPECT_TRUE(stdfs::exists(dir_ / "moved/made"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "moved/sub"));

  stdfs::remove_all(dir_ / "moved");
  Result<File> orphan = dir->MakeFile("orphan", 0600);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind, ErrorKind::not_exist) << orphan.error().text;
  Result<Dir> orphan_folder = dir->MakeFolder("orphan", 0700);
  ASSERT_FALSE(orphan_folder.ok());
  EXPECT_EQ(orphan_folder.error().kind, ErrorKind::not_exist) << orphan_folder.error().text;
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

// RemoveFolder removes a folder and all in it, and nothing else: whatever else stands at the
// path is left, and a link is never followed.
TEST_F(DirTest, RemoveFolderRemovesOnlyAFolder) {
  ASSERT_EQ(::symlink((dir_ / "folder").c_str(), (dir_ / "folder/loop").c_str()), 0);
  for (const std::string name :
       {"file", "link-to-file", "link-to-folder", "dangling", "fifo", "socket"}) {
    SCOPED_TRACE(name);
    Bounded([&] {
      Result<void> removed = RemoveFolder(dir_ / name);
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().text, "remove " + (dir_ / name) + ": not a directory");
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(dir_ / name)));
    });
  }
  EXPECT_EQ(Slurp(dir_ / "folder/inside"), "inside");
  Result<void> removed = RemoveFolder(dir_ / "folder");
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "folder")));
  EXPECT_TRUE(RemoveFolder(dir_ / "folder").ok()) << "nothing there is no error";
}

// A lock is taken on a regular file only: a link is not followed to one, and a FIFO, a socket or
// a folder is refused without waiting.
TEST_F(DirTest, ALockIsTakenOnARegularFileOnly) {
  for (const std::string name :
       {"link-to-file", "dangling", "folder", "link-to-folder", "fifo", "socket"}) {
    SCOPED_TRACE(name);
    for (const FileLock::Create create : {FileLock::Create::no, FileLock::Create::if_missing}) {
      Bounded([&] {
        Result<FileLock> lock = FileLock::TryLock(dir_ / name, create);
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().kind, ErrorKind::other) << lock.error().text;
      });
    }
  }
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "nowhere")));
  Result<FileLock> fifo = FileLock::TryLock(dir_ / "fifo", FileLock::Create::no);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text, "lock " + (dir_ / "fifo") + ": not a regular file");
  EXPECT_TRUE(FileLock::TryLock(dir_ / "file", FileLock::Create::no).ok());
}

// A removed file's name is gone at once, so a lock on it holds nothing under that name. (A removed
// file may keep its name while it is open on Windows; the outbox renames before it removes.)
TEST_F(FsTest, ALockOnARemovedFileHoldsNothing) {
  const std::string path = dir_.path() + "/entry";
  Write(path, "the content");
  Result<FileLock> lock = FileLock::TryLock(path, FileLock::Create::no);
  ASSERT_TRUE(lock.ok()) << lock.error().text;
  ASSERT_TRUE(Remove(path).ok());
  EXPECT_FALSE(lock->Holds(path));
}

// A failure to look that is not ENOENT or ENOTDIR proves nothing: a link that loops stands for a
// path that cannot be reached (ELOOP), as a name too long to look up does (ENAMETOOLONG). A link
// to a folder is a folder; one that leads nowhere is nothing.
TEST(SurelyNoFolder, OnlyTheSystemsNotThereCounts) {
  const testutil::ScopedTempDir temp;
  const std::string folder = temp / "Crash-1";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string loop = temp / "loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string to_folder = temp / "to-folder";
  ASSERT_EQ(::symlink(folder.c_str(), to_folder.c_str()), 0);
  const std::string dangling = temp / "dangling";
  ASSERT_EQ(::symlink((temp / "gone").c_str(), dangling.c_str()), 0);
  const struct {
    std::string name;
    std::string path;
    bool none;
  } rows[] = {
      {"a link that loops", loop, false},
      {"below a link that loops", loop + "/x", false},
      {"a name too long", temp / std::string(300, 'n'), false},
      {"a link to a folder", to_folder, false},
      {"a link that leads nowhere", dangling, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SurelyNoFolder(row.path), row.none);
  }
}

}  // namespace
}  // namespace platform::fs
