// The clearing of staging leftovers against what only POSIX lets a test make: links, FIFOs and
// sockets under the names of staging folders and their lock files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "files.h"
#include "filing.h"
#include "scoped_temp_dir.h"
#include "unusual_files_posix.h"

namespace crashreport {
namespace {

namespace stdfs = std::filesystem;
using testutil::ScopedTempDir;
using testutil::Tree;

void Write(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Sets the modification time of `path` itself, a link's own included, to 25 h ago: past the age
// at which a staging folder without a lock file is taken for abandoned.
void MakeOld(const std::string& path) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ::time(nullptr) - 25 * 3600;
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr char kA[] = ".partial-00000000000000c1";
constexpr char kB[] = ".partial-00000000000000c2";

// Only folders of the staging form and regular files of the lock form are removed by the
// clearing, however old: a link, a file, a FIFO, a socket or a folder under one of those names
// is left alone, with what a link leads to; and a staging folder whose lock file is no regular
// file is not taken for abandoned. Nothing waits on a FIFO.
TEST(ClearingTest, RemovesOnlyStagingFoldersAndRegularLockFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& user, const std::string& outside)> make;
    std::vector<std::string> want_left;  // Tree(user) afterwards, less the filed copy C1
  };
  const Case cases[] = {
      {"a link of the staging form, to a folder",
       [](const std::string& user, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), (user + "/" + kA).c_str()), 0);
       },
       {std::string(kA) + " -> $OUT"}},
      {"a file of the staging form",
       [](const std::string& user, const std::string&) { Write(user + "/" + kA, "a file"); },
       {std::string(kA) + "=a file"}},
      {"a FIFO of the staging form",
       [](const std::string& user, const std::string&) {
         ASSERT_EQ(::mkfifo((user + "/" + kA).c_str(), 0600), 0);
       },
       {std::string(kA) + " |special|"}},
      {"a lone FIFO of the lock form",
       [](const std::string& user, const std::string&) {
         ASSERT_EQ(::mkfifo((user + "/" + kA + ".lock").c_str(), 0600), 0);
       },
       {std::string(kA) + ".lock |special|"}},
      {"a lone socket of the lock form",
       [](const std::string& user, const std::string&) {
         testutil::MakeSocket(user + "/" + kA + ".lock");
       },
       {std::string(kA) + ".lock |special|"}},
      {"a lone folder of the lock form",
       [](const std::string& user, const std::string&) {
         Write(user + "/" + kA + ".lock/kept", "kept");
       },
       {std::string(kA) + ".lock/", std::string(kA) + ".lock/kept=kept"}},
      {"a lone link of the lock form, to a file",
       [](const std::string& user, const std::string& outside) {
         ASSERT_EQ(::symlink((outside + "/target").c_str(), (user + "/" + kA + ".lock").c_str()),
                   0);
       },
       {std::string(kA) + ".lock -> $OUT/target"}},
      {"a staging folder whose lock file is a FIFO",
       [](const std::string& user, const std::string&) {
         Write(user + "/" + kA + "/partial", "p");
         ASSERT_EQ(::mkfifo((user + "/" + kA + ".lock").c_str(), 0600), 0);
       },
       {std::string(kA) + "/", std::string(kA) + "/partial=p",
        std::string(kA) + ".lock |special|"}},
      {"a staging folder whose lock file is a link to a file",
       [](const std::string& user, const std::string& outside) {
         Write(user + "/" + kA + "/partial", "p");
         ASSERT_EQ(::symlink((outside + "/target").c_str(), (user + "/" + kA + ".lock").c_str()),
                   0);
       },
       {std::string(kA) + "/", std::string(kA) + "/partial=p",
        std::string(kA) + ".lock -> $OUT/target"}},
      {"a staging folder whose lock file is a folder",
       [](const std::string& user, const std::string&) {
         Write(user + "/" + kA + "/partial", "p");
         Write(user + "/" + kA + ".lock/kept", "kept");
       },
       {std::string(kA) + "/", std::string(kA) + "/partial=p", std::string(kA) + ".lock/",
        std::string(kA) + ".lock/kept=kept"}},
      {"a staging folder with a link in it: the link goes, never what it leads to",
       [](const std::string& user, const std::string& outside) {
         Write(user + "/" + kA + "/partial", "p");
         ASSERT_EQ(::symlink(outside.c_str(), (user + "/" + kA + "/out").c_str()), 0);
         Write(user + "/" + kA + ".lock", "");
       },
       {}},
      {"a staging folder and a lone lock file, both ended",
       [](const std::string& user, const std::string&) {
         Write(user + "/" + kA + "/partial", "p");
         Write(user + "/" + kA + ".lock", "");
         Write(user + "/" + kB + ".lock", "");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string user = root / "repo/jdoe";
    const std::string outside = root / "outside";
    Write(root / "Crashes/C1/Game.log", "log");
    Write(outside + "/target", "not to be touched");
    stdfs::create_directories(user);
    c.make(user, outside);
    if (testing::Test::HasFatalFailure()) return;
    for (const auto& entry : stdfs::recursive_directory_iterator(user)) {
      MakeOld(entry.path().string());
    }
    auto filing = std::async(std::launch::async, [&] {
      return FileCrash(root / "Crashes/C1", root / "repo", user + "/C1", "0123456789abcdef");
    });
    if (filing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      for (const auto& entry : stdfs::directory_iterator(user)) {
        if (!entry.is_fifo()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      filing.wait();
      ADD_FAILURE() << "the filing waited on a FIFO";
      continue;
    }
    const platform::Result<void> filed = filing.get();
    ASSERT_TRUE(filed.ok()) << filed.error().text;
    std::vector<std::string> want = {"C1/", "C1/Game.log=log"};
    for (std::string line : c.want_left) {
      if (const std::size_t at = line.find("$OUT"); at != std::string::npos) {
        line.replace(at, 4, outside);
      }
      want.push_back(line);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Tree(user), want);
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"target=not to be touched"});
  }
}

}  // namespace
}  // namespace crashreport
