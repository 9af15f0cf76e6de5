#include "copy/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "platform/path.h"
#include "scoped_temp_dir.h"
#include "unusual_files_posix.h"

namespace copy {
namespace {

namespace stdfs = std::filesystem;

using ScopedTempDir = testutil::ScopedTempDir;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

void Write(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}

using testutil::Tree;

bool NoDump(const std::string& path) {
  return path.size() < 3 || path.compare(path.size() - 3, 3, "dmp") != 0;
}

// Runs the copy on another thread; if it has not ended after `limit`, releases every FIFO
// under `src` by opening it for reading and writing, so that the test ends either way.
std::optional<platform::Result<void>> CopyDirBounded(const std::string& src, const std::string& dst,
                                                     const FilterFunc& filter,
                                                     std::chrono::seconds limit) {
  auto copying = std::async(std::launch::async, [&] { return CopyDir(src, dst, filter); });
  if (copying.wait_for(limit) == std::future_status::ready) return copying.get();
  for (const auto& entry : stdfs::recursive_directory_iterator(src)) {
    if (stdfs::is_fifo(stdfs::symlink_status(entry.path()))) {
      int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  copying.wait();
  return std::nullopt;
}

struct Case {
  std::string name;
  // Builds the source tree and whatever is already at the destination.
  std::function<void(const ScopedTempDir& root)> setup;
  std::string src;  // relative to the temporary folder
  std::string dst;
  // The error text, with "$ROOT" standing for the temporary folder; empty for success.
  std::string want_error;
  std::string look_at;                 // the folder whose tree is checked afterwards
  std::vector<std::string> want_tree;  // Tree(look_at) afterwards
};

std::string Expand(std::string text, const std::string& root) {
  for (std::size_t at = text.find("$ROOT"); at != std::string::npos; at = text.find("$ROOT")) {
    text.replace(at, 5, root);
  }
  return text;
}

TEST(CopyDirTest, Cases) {
  const Case cases[] = {
      {"copies files and folders, leaving out what the filter refuses",
       [](const ScopedTempDir& r) {
         Write(r / "src/Game.log", "log");
         Write(r / "src/Game.dmp", "dump");
         Write(r / "src/notadmp", "no dot, still out");
         Write(r / "src/Logs/a.txt", "a");
       },
       "src",
       "dst",
       "",
       "dst",
       {"Game.log=log", "Logs/", "Logs/a.txt=a"}},

      {"destination folder already present: nothing written",
       [](const ScopedTempDir& r) {
         Write(r / "src/new.log", "new");
         Write(r / "dst/old.log", "old");
       },
       "src",
       "dst",
       "destination already exists",
       "dst",
       {"old.log=old"}},

      {"destination is an empty folder: nothing written",
       [](const ScopedTempDir& r) {
         Write(r / "src/new.log", "new");
         stdfs::create_directories(r / "dst");
       },
       "src",
       "dst",
       "destination already exists",
       "dst",
       {}},

      {"destination is a file: nothing written",
       [](const ScopedTempDir& r) {
         Write(r / "src/new.log", "new");
         Write(r / "out/dst", "a file");
       },
       "src",
       "out/dst",
       "destination already exists",
       "out",
       {"dst=a file"}},

      {"destination is a dangling link: nothing written through it",
       [](const ScopedTempDir& r) {
         Write(r / "src/new.log", "new");
         stdfs::create_directories(r / "out");
         ASSERT_EQ(::symlink((r / "elsewhere").c_str(), (r / "out/dst").c_str()), 0);
       },
       "src",
       "out/dst",
       "destination already exists",
       "out",
       {"dst -> $ROOT/elsewhere"}},

      {"source is a file",
       [](const ScopedTempDir& r) {
         Write(r / "src", "file");
         stdfs::create_directories(r / "out");
       },
       "src",
       "out/dst",
       "source is not a directory",
       "out",
       {}},

      {"source is missing: the system's error for the cleaned path",
       [](const ScopedTempDir& r) { stdfs::create_directories(r / "out"); },
       "missing/./",
       "out/dst",
       "stat $ROOT/missing: no such file or directory",
       "out",
       {}},

      {"an empty subfolder and a subfolder of refused files are still made",
       [](const ScopedTempDir& r) {
         stdfs::create_directories(r / "src/empty");
         Write(r / "src/dumps/x.dmp", "dump");
       },
       "src",
       "dst",
       "",
       "dst",
       {"dumps/", "empty/"}},

      {"a subfolder named x.dmp is descended into; its files meet the filter",
       [](const ScopedTempDir& r) {
         Write(r / "src/x.dmp/a.log", "a");
         Write(r / "src/x.dmp/b.DMP", "b");
         Write(r / "src/x.dmp/c.dmp", "c");
       },
       "src",
       "dst",
       "",
       "dst",
       {"x.dmp/", "x.dmp/a.log=a", "x.dmp/b.DMP=b"}},

      {"links are skipped, whatever they point to",
       [](const ScopedTempDir& r) {
         Write(r / "src/real.log", "real");
         Write(r / "outside/secret.log", "secret");
         ASSERT_EQ(::symlink("real.log", (r / "src/to_file").c_str()), 0);
         ASSERT_EQ(::symlink((r / "outside").c_str(), (r / "src/to_folder").c_str()), 0);
         ASSERT_EQ(::symlink("nowhere", (r / "src/dangling").c_str()), 0);
       },
       "src",
       "dst",
       "",
       "dst",
       {"real.log=real"}},

      {"a FIFO and a socket are skipped and nothing hangs",
       [](const ScopedTempDir& r) {
         Write(r / "src/a.log", "a");
         Write(r / "src/z.log", "z");
         ASSERT_EQ(::mkfifo((r / "src/m_fifo").c_str(), 0644), 0);
         testutil::MakeSocket(r / "src/n_sock");
       },
       "src",
       "dst",
       "",
       "dst",
       {"a.log=a", "z.log=z"}},

      {"a source given through a link to a folder is copied",
       [](const ScopedTempDir& r) {
         Write(r / "real/f", "f");
         ASSERT_EQ(::symlink("real", (r / "src").c_str()), 0);
       },
       "src",
       "dst",
       "",
       "dst",
       {"f=f"}},

      {"paths are cleaned first and missing parents are made",
       [](const ScopedTempDir& r) { Write(r / "src/f", "f"); },
       "./other/../src//",
       "new/./deeper/../dst/",
       "",
       "new",
       {"dst/", "dst/f=f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    ASSERT_FALSE(root.path().empty());
    c.setup(root);
    if (testing::Test::HasFatalFailure()) return;
    std::optional<platform::Result<void>> result =
        CopyDirBounded(root / c.src, root / c.dst, NoDump, std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value()) << "the copy hung";
    if (c.want_error.empty()) {
      EXPECT_TRUE(result->ok()) << result->error().text;
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().text, Expand(c.want_error, root.path()));
    }
    std::vector<std::string> want_tree;
    for (const std::string& line : c.want_tree) want_tree.push_back(Expand(line, root.path()));
    EXPECT_EQ(Tree(root / c.look_at), want_tree);
  }
}

TEST(CopyDirTest, MissingSourceIsNotExist) {
  ScopedTempDir root;
  platform::Result<void> err = CopyDir(root / "missing", root / "dst", NoDump);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, platform::ErrorKind::not_exist);
  EXPECT_FALSE(stdfs::exists(root / "dst"));
}

// The filter sees each file once, in byte order of names within a folder, with the full
// source path; folders are never put to it.
TEST(CopyDirTest, EntriesGoInByteOrderAndTheFilterSeesFullSourcePaths) {
  ScopedTempDir root;
  for (const char* name : {"b", "B", "a", "_x", "Z", "\xc3\xa9", "sub/y", "sub/X"}) {
    Write(root / (std::string("src/") + name), name);
  }
  std::vector<std::string> asked;
  const FilterFunc record = [&](const std::string& path) {
    asked.push_back(path);
    return path != root / "src/b";
  };
  ASSERT_TRUE(CopyDir(root / "src", root / "dst", record).ok());
  const std::string s = root / "src/";
  const std::vector<std::string> want = {s + "B", s + "Z",     s + "_x",    s + "a",
                                         s + "b", s + "sub/X", s + "sub/y", s + "\xc3\xa9"};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(Tree(root / "dst"),
            (std::vector<std::string>{"B=B", "Z=Z", "_x=_x", "a=a", "sub/", "sub/X=sub/X",
                                      "sub/y=sub/y", "\xc3\xa9=\xc3\xa9"}));
}

TEST(CopyDirTest, PermissionBitsAreCarried) {
  ScopedUmask umask(0);
  ScopedTempDir root;
  Write(root / "src/read_only.log", "ro");
  Write(root / "src/script.sh", "#!/bin/sh\n");
  Write(root / "src/private", "p");
  stdfs::create_directories(root / "src/sub");
  ASSERT_EQ(::chmod((root / "src/read_only.log").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((root / "src/script.sh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((root / "src/private").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root / "src/sub").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / "src").c_str(), 0751), 0);

  ASSERT_TRUE(CopyDir(root / "src", root / "new/parent/dst", NoDump).ok());
  EXPECT_EQ(Mode(root / "new/parent/dst/read_only.log"), 0444u);
  EXPECT_EQ(Mode(root / "new/parent/dst/script.sh"), 0750u);
  EXPECT_EQ(Mode(root / "new/parent/dst/private"), 0600u);
  EXPECT_EQ(Mode(root / "new/parent/dst/sub"), 0700u);
  // The destination and its missing parents take the source folder's bits.
  EXPECT_EQ(Mode(root / "new/parent/dst"), 0751u);
  EXPECT_EQ(Mode(root / "new/parent"), 0751u);
  EXPECT_EQ(Mode(root / "new"), 0751u);
  EXPECT_EQ(Slurp(root / "new/parent/dst/read_only.log"), "ro");
}

TEST(CopyDirTest, ReadOnlySourceFolderGivesAFolderItsOwnerCanWriteInto) {
  ScopedUmask umask(0);
  ScopedTempDir root;
  Write(root / "src/sub/a.log", "a");
  ASSERT_EQ(::chmod((root / "src/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root / "src").c_str(), 0550), 0);

  ASSERT_TRUE(CopyDir(root / "src", root / "dst", NoDump).ok());
  EXPECT_EQ(Mode(root / "dst"), 0750u);
  EXPECT_EQ(Mode(root / "dst/sub"), 0755u);
  EXPECT_EQ(Slurp(root / "dst/sub/a.log"), "a");
  ::chmod((root / "src/sub").c_str(), 0755);
  ::chmod((root / "src").c_str(), 0755);
}

// The run is tested as root, where permission bits never stop a read or a write. So the second
// file's copy is made to fail for real another way: when the filter is asked about it (just
// before its copy), a non-empty folder is put where its copy must go, and creating the copy
// then fails with EEXIST from the system, since the copy makes only new files.
FilterFunc BlockCopyOf(const std::string& src_file, const std::string& dst_file) {
  return [=](const std::string& path) {
    if (path == src_file) Write(dst_file + "/in_the_way", "x");
    return true;
  };
}

TEST(CopyDirTest, TheFirstErrorStopsTheCopyAndEarlierEntriesStay) {
  ScopedTempDir root;
  Write(root / "src/1.log", "one");
  Write(root / "src/2.log", "two");
  Write(root / "src/3.log", "three");
  platform::Result<void> err =
      CopyDir(root / "src", root / "dst", BlockCopyOf(root / "src/2.log", root / "dst/2.log"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text, "open " + (root / "dst/2.log") + ": file exists");
  EXPECT_EQ(Tree(root / "dst"),
            (std::vector<std::string>{"1.log=one", "2.log/", "2.log/in_the_way=x"}));
}

TEST(CopyDirTest, AnErrorDeepDownTravelsUpUnchanged) {
  ScopedTempDir root;
  Write(root / "src/a.log", "a");
  Write(root / "src/b/c/1.log", "one");
  Write(root / "src/b/c/2.log", "two");
  Write(root / "src/b/c/3.log", "three");
  Write(root / "src/b/d.log", "d");
  Write(root / "src/e.log", "e");
  platform::Result<void> err = CopyDir(root / "src", root / "dst",
                                       BlockCopyOf(root / "src/b/c/2.log", root / "dst/b/c/2.log"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text, "open " + (root / "dst/b/c/2.log") + ": file exists");
  EXPECT_EQ(Tree(root / "dst"), (std::vector<std::string>{"a.log=a", "b/", "b/c/", "b/c/1.log=one",
                                                          "b/c/2.log/", "b/c/2.log/in_the_way=x"}));
}

// Runs `action` once, when the filter is asked about `trigger`: the copy has listed the folder
// of `trigger` by then, and opens nothing after that until the filter answers.
FilterFunc OnceAsked(const std::string& trigger, std::function<void()> action) {
  auto done = std::make_shared<bool>(false);
  return [=](const std::string& path) {
    if (path == trigger && !*done) {
      *done = true;
      action();
    }
    return true;
  };
}

// What is left of a FIFO made for a test: its open for writing ends any read that waits on it.
void Fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

// An entry of the crash folder is swapped for something else after its folder was listed and
// before it is opened. Whatever it has become, it is taken for what it is when opened: a link is
// never followed (a secret file and a folder of keys stay where they are), a FIFO never waited
// on, and an entry that is no longer what the listing showed is skipped; the rest is copied.
TEST(CopyDirTest, AnEntrySwappedAfterTheListingIsTakenForWhatItIsWhenOpened) {
  struct SwapCase {
    std::string name;
    std::function<void(const ScopedTempDir& r)> swap;  // run while a.log is about to be copied
    std::vector<std::string> want_tree;
  };
  const auto remove = [](const std::string& path) { stdfs::remove_all(path); };
  const SwapCase cases[] = {
      {"a file swapped for a link to a secret file",
       [&](const ScopedTempDir& r) {
         remove(r / "src/b.log");
         ASSERT_EQ(::symlink((r / "private/secret.txt").c_str(), (r / "src/b.log").c_str()), 0);
       },
       {"a.log=a", "k/", "k/inside.log=inside", "z.log=z"}},
      {"a folder swapped for a link to a folder of keys",
       [&](const ScopedTempDir& r) {
         remove(r / "src/k");
         ASSERT_EQ(::symlink((r / "private/keys").c_str(), (r / "src/k").c_str()), 0);
       },
       {"a.log=a", "b.log=b", "z.log=z"}},
      {"a file swapped for a relative link",
       [&](const ScopedTempDir& r) {
         remove(r / "src/b.log");
         ASSERT_EQ(::symlink("../private/secret.txt", (r / "src/b.log").c_str()), 0);
       },
       {"a.log=a", "k/", "k/inside.log=inside", "z.log=z"}},
      {"a file swapped for a FIFO",
       [&](const ScopedTempDir& r) {
         remove(r / "src/b.log");
         Fifo(r / "src/b.log");
       },
       {"a.log=a", "k/", "k/inside.log=inside", "z.log=z"}},
      {"a folder swapped for a FIFO",
       [&](const ScopedTempDir& r) {
         remove(r / "src/k");
         Fifo(r / "src/k");
       },
       {"a.log=a", "b.log=b", "z.log=z"}},
      {"a file swapped for a socket",
       [&](const ScopedTempDir& r) {
         remove(r / "src/b.log");
         testutil::MakeSocket(r / "src/b.log");
       },
       {"a.log=a", "k/", "k/inside.log=inside", "z.log=z"}},
      {"a file swapped for a folder",
       [&](const ScopedTempDir& r) {
         remove(r / "src/b.log");
         Write(r / "src/b.log/secret.txt", "not listed as a folder");
       },
       {"a.log=a", "k/", "k/inside.log=inside", "z.log=z"}},
      {"a folder swapped for a file",
       [&](const ScopedTempDir& r) {
         remove(r / "src/k");
         Write(r / "src/k", "not listed as a file");
       },
       {"a.log=a", "b.log=b", "z.log=z"}},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    Write(root / "private/secret.txt", "secret");
    Write(root / "private/keys/id_key", "key");
    Write(root / "src/a.log", "a");
    Write(root / "src/b.log", "b");
    Write(root / "src/k/inside.log", "inside");
    Write(root / "src/z.log", "z");
    const FilterFunc swap = OnceAsked(root / "src/a.log", [&] { c.swap(root); });
    std::optional<platform::Result<void>> result =
        CopyDirBounded(root / "src", root / "dst", swap, std::chrono::seconds(20));
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(result.has_value()) << "the copy hung";
    EXPECT_TRUE(result->ok()) << result->error().text;
    EXPECT_EQ(Tree(root / "dst"), c.want_tree);
    EXPECT_EQ(Tree(root / "private"),
              (std::vector<std::string>{"keys/", "keys/id_key=key", "secret.txt=secret"}));
  }
}

// The copy's own folders and files are made and written through its opened folders: a link put
// in the copy while it is made is never written through, and a folder of the copy that is moved
// or removed meanwhile is never made again elsewhere.
TEST(CopyDirTest, TheCopyIsMadeThroughItsOpenedFolders) {
  struct MadeCase {
    std::string name;
    std::string trigger;  // the source file whose filter question sets the scene
    std::function<void(const ScopedTempDir& r)> act;
    std::string want_error;  // "$ROOT" for the temporary folder; empty for success
    bool not_exist;          // the error is of the not-exist kind
    std::string look_at;
    std::vector<std::string> want_tree;
  };
  const MadeCase cases[] = {
      {"a link put where a file of the copy goes: refused, nothing made where it leads",
       "src/a.log",
       [](const ScopedTempDir& r) {
         ASSERT_EQ(::symlink((r / "elsewhere/planted").c_str(), (r / "dst/b.log").c_str()), 0);
       },
       "open $ROOT/dst/b.log: file exists",
       false,
       "elsewhere",
       {}},
      {"a link put where a folder of the copy goes: refused, nothing made where it leads",
       "src/a.log",
       [](const ScopedTempDir& r) {
         ASSERT_EQ(::symlink((r / "elsewhere").c_str(), (r / "dst/k").c_str()), 0);
       },
       "mkdir $ROOT/dst/k: file exists",
       false,
       "elsewhere",
       {}},
      {"a folder of the copy moved away and a link put in its place: the copy goes on in the "
       "folder it made",
       "src/k/1.log",
       [](const ScopedTempDir& r) {
         stdfs::rename(r / "dst/k", r / "moved");
         ASSERT_EQ(::symlink((r / "elsewhere").c_str(), (r / "dst/k").c_str()), 0);
       },
       "",
       false,
       "",
       {"dst/", "dst/a.log=a", "dst/b.log=b", "dst/k -> $ROOT/elsewhere", "elsewhere/", "moved/",
        "moved/1.log=1", "moved/2.log=2", "src/", "src/a.log=a", "src/b.log=b", "src/k/",
        "src/k/1.log=1", "src/k/2.log=2"}},
      {"the copy removed while it is made: it fails and is not made again",
       "src/k/1.log",
       [](const ScopedTempDir& r) { stdfs::remove_all(r / "dst"); },
       "open $ROOT/dst/k/1.log: no such file or directory",
       true,
       "",
       {"elsewhere/", "src/", "src/a.log=a", "src/b.log=b", "src/k/", "src/k/1.log=1",
        "src/k/2.log=2"}},
  };
  for (const MadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    Write(root / "src/a.log", "a");
    Write(root / "src/b.log", "b");
    Write(root / "src/k/1.log", "1");
    Write(root / "src/k/2.log", "2");
    stdfs::create_directories(root / "elsewhere");
    const FilterFunc act = OnceAsked(root / c.trigger, [&] { c.act(root); });
    platform::Result<void> result = CopyDir(root / "src", root / "dst", act);
    if (testing::Test::HasFatalFailure()) return;
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().text;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text, Expand(c.want_error, root.path()));
      // Something met inside the new copy is never taken for a copy made earlier.
      EXPECT_NE(result.error().kind, platform::ErrorKind::exists);
      EXPECT_EQ(result.error().kind == platform::ErrorKind::not_exist, c.not_exist);
    }
    std::vector<std::string> want_tree;
    for (const std::string& line : c.want_tree) want_tree.push_back(Expand(line, root.path()));
    std::sort(want_tree.begin(), want_tree.end());
    EXPECT_EQ(Tree(c.look_at.empty() ? root.path() : root / c.look_at), want_tree);
  }
}

TEST(CopyDirTest, LargeFilesAreCopiedExactly) {
  ScopedTempDir root;
  std::string big(7 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 997) % 256);
  Write(root / "src/big.bin", big);
  ASSERT_TRUE(CopyDir(root / "src", root / "dst", NoDump).ok());
  EXPECT_TRUE(Slurp(root / "dst/big.bin") == big);
}

TEST(CopyFileTest, CopiesBytesAndBitsAndTruncates) {
  ScopedUmask umask(0);
  ScopedTempDir root;
  Write(root / "src", "new content");
  ASSERT_EQ(::chmod((root / "src").c_str(), 0640), 0);
  Write(root / "dst", "a much longer old content");
  ASSERT_EQ(::chmod((root / "dst").c_str(), 0600), 0);
  ASSERT_TRUE(CopyFile(root / "src", root / "dst").ok());
  EXPECT_EQ(Slurp(root / "dst"), "new content");
  EXPECT_EQ(Mode(root / "dst"), 0640u);

  // A read-only source gives a read-only copy, made through a writable new file.
  ASSERT_EQ(::chmod((root / "src").c_str(), 0444), 0);
  ASSERT_TRUE(CopyFile(root / "src", root / "fresh").ok());
  EXPECT_EQ(Slurp(root / "fresh"), "new content");
  EXPECT_EQ(Mode(root / "fresh"), 0444u);
}

TEST(CopyFileTest, Errors) {
  ScopedTempDir root;
  Write(root / "src", "x");
  struct ErrorCase {
    std::string name;
    std::string src;
    std::string dst;
    std::string want;
  };
  const ErrorCase cases[] = {
      {"missing source", root / "missing", root / "dst",
       "open " + (root / "missing") + ": no such file or directory"},
      {"destination folder missing", root / "src", root / "no/dst",
       "open " + (root / "no/dst") + ": no such file or directory"},
      {"destination is a folder", root / "src", root.path(),
       "open " + root.path() + ": is a directory"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<void> err = CopyFile(c.src, c.dst);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text, c.want);
  }
  EXPECT_FALSE(stdfs::exists(root / "dst"));  // a missing source creates nothing
}

}  // namespace
}  // namespace copy
