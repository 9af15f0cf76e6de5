// The filing stage: which files are taken, where the copy goes, the link, and the run's copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filing.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "scoped_temp_dir.h"

namespace crashreport {
namespace {

namespace stdfs = std::filesystem;
using platform::path::Style;

constexpr char kWinRoot[] = R"(\\fileserver\crashes\CrashReportRepository)";
constexpr char kPosixRoot[] = "/srv/crashes/CrashReportRepository";

TEST(FilterFuncTest, RefusesEveryPathEndingInDmpInAnyCase) {
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"Game.dmp", false},
      {"GAME.DMP", false},
      {"Game.DmP", false},
      {R"(D:\Crashes\C1\Game.dmp)", false},
      {"/var/crashes/C1/minidump.dmp", false},
      {"notadmp", false},  // no dot in the test
      {"dmp", false},
      {"DMP", false},
      {"\xc3\x84.dmP", false},                          // Ä.dmP
      {"\xd0\x94\xd0\x90\xd0\x9c\xd0\x9f.DMP", false},  // ДАМП.DMP
      {"", true},
      {"d", true},
      {"mp", true},
      {"Game.log", true},
      {"Game.dm", true},
      {"Game.dmp.txt", true},
      {"Game.dmpx", true},
      {R"(D:\Crashes\C1\x.dmp\a.log)", true},
      {"x.dm\xe1\xb9\x97", true},  // ṗ: lower-cases to itself, not to "p"
      {"x.DM\xef\xbc\xb0", true},  // fullwidth Ｐ lower-cases to fullwidth ｐ
      {"\xc8\xba", true},          // Ⱥ: two bytes, three once lower-cased
      {"x.dm\xff", true},          // not UTF-8
      {"\xe2\x84\xaa"
       "DMP",
       false},  // Kelvin sign first: the ending still counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FilterFunc(c.path), c.want);
  }
}

TEST(GetUrlTest, TurnsBackslashesIntoSlashes) {
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {R"(\\fileserver\crashes\CrashReportRepository\jdoe\C1)",
       "file://fileserver/crashes/CrashReportRepository/jdoe/C1"},
      {R"(C:\Repo\jdoe\C1)", "file:C:/Repo/jdoe/C1"},
      {"/srv/crashes/CrashReportRepository/jdoe/C1",
       "file:/srv/crashes/CrashReportRepository/jdoe/C1"},
      {R"(\\s\share/mixed\a b)", "file://s/share/mixed/a b"},
      {"", "file:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(GetUrl(c.dir), c.want);
  }
}

TEST(SafeUserNameTest, KeepsTheUserFolderOneLevelBelowTheRoot) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"jdoe", "jdoe"},
      {"J. Doe-Smith", "J. Doe-Smith"},
      {"j\xc3\xb6rg", "j\xc3\xb6rg"},  // jörg
      {"a.b", "a.b"},
      {"", ""},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {R"(..\..\elsewhere)", R"(.._.._elsewhere)"},
      {"../../elsewhere", ".._.._elsewhere"},
      {"a/b", "a_b"},
      {R"(a\b)", "a_b"},
      {"C:x", "C_x"},
      {R"(C:\)", "C__"},
      {"a\tb\nc", "a_b_c"},
      {std::string("a\0b", 3), "a_b"},
      {"a\x7f", "a_"},
      {"a\xc2\x85z", "a_z"},         // U+0085, a C1 control
      {"a\xc2\xa0z", "a\xc2\xa0z"},  // U+00A0 is no control
      {".groups", "_groups"},        // the groups' folder on the share
      {".Groups.", "_Groups."},
      {"x/.groups", "x_.groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeUserName(c.name), c.want);
  }
}

TEST(LiesWithinTest, TheFolderItselfAndWhatLiesBelowIt) {
  const struct {
    Style style;
    const char* path;
    const char* folder;
    bool want;
  } cases[] = {
      {Style::posix, "/a/b", "/a/b", true},
      {Style::posix, "/a/b/c", "/a/b", true},
      {Style::posix, "/a/b/c/d", "/a/b", true},
      {Style::posix, "/a/bc", "/a/b", false},
      {Style::posix, "/a", "/a/b", false},
      {Style::posix, "/x/b", "/a/b", false},
      {Style::posix, "/a/B/c", "/a/b", false},
      {Style::posix, "/a", "/", true},
      {Style::windows, R"(C:\Crashes\C1\repo)", R"(C:\Crashes\C1)", true},
      {Style::windows, R"(c:\crashes\c1\repo)", R"(C:\Crashes\C1)", true},
      {Style::windows, R"(C:\Crashes\C1)", R"(C:\Crashes\C1)", true},
      {Style::windows, R"(C:\Crashes\C10)", R"(C:\Crashes\C1)", false},
      {Style::windows, R"(D:\Crashes\C1\repo)", R"(C:\Crashes\C1)", false},
      {Style::windows, R"(C:\repo)", R"(C:\)", true},
      {Style::windows, R"(\srv\share\C1\repo)", R"(\srv\share\C1)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(LiesWithin(c.path, c.folder, c.style), c.want);
  }
}

TEST(DestDirTest, RootUserAndLastElementOfTheCrashFolder) {
  struct Case {
    Style style;
    std::string user;
    std::string src_dir;
    std::string want;  // the root is written "R"
    bool want_reason;  // the crash folder path names no folder: nothing is copied
  };
  const Case cases[] = {
      // windows
      {Style::windows, "jdoe", R"(D:\Crashes\C1)", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", R"(D:\Crashes\C1\)", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", "D:/Crashes/C1//", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", "D:/Crashes/C1/", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", R"(..\C1)", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", R"(\\srv\share\Crashes\C1)", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", "C1", R"(R\jdoe\C1)", false},
      {Style::windows, "jdoe", R"(D:C1)", R"(R\jdoe\C1)", false},
      {Style::windows, "", R"(D:\Crashes\C1)", R"(R\C1)", false},
      {Style::windows, R"(..\..\elsewhere)", R"(D:\Crashes\C1)", R"(R\.._.._elsewhere\C1)", false},
      {Style::windows, "..", R"(D:\Crashes\C1)", R"(R\_\C1)", false},
      {Style::windows, ".", R"(D:\Crashes\C1)", R"(R\_\C1)", false},
      {Style::windows, "a/b", R"(D:\Crashes\C1)", R"(R\a_b\C1)", false},
      {Style::windows, "C:x", R"(D:\Crashes\C1)", R"(R\C_x\C1)", false},
      {Style::windows, "a\tb", R"(D:\Crashes\C1)", R"(R\a_b\C1)", false},
      // Paths that name no folder: the destination is the user folder or the root itself.
      {Style::windows, "jdoe", "", R"(R\jdoe)", true},
      {Style::windows, "jdoe", ".", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(D:\Crashes\.)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(D:\Crashes\..)", "R", true},
      {Style::windows, "jdoe", R"(D:\Crashes\..\)", "R", true},
      {Style::windows, "jdoe", "..", "R", true},
      {Style::windows, "jdoe", R"(\)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", "//", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(\\\)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(D:\)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(C:\)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", "D:", R"(R\jdoe)", true},
      {Style::windows, "jdoe", "C:", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(\\srv\share)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(\\srv\share\)", R"(R\jdoe)", true},
      {Style::windows, "jdoe", R"(\\srv2\crashes\)", R"(R\jdoe)", true},
      {Style::windows, "", R"(D:\)", "R", true},
      // posix
      {Style::posix, "jdoe", "/var/crashes/C1", "R/jdoe/C1", false},
      {Style::posix, "jdoe", "/var/crashes/C1/", "R/jdoe/C1", false},
      {Style::posix, "jdoe", "C1", "R/jdoe/C1", false},
      {Style::posix, "", "/var/crashes/C1", "R/C1", false},
      {Style::posix, R"(..\..\elsewhere)", "/var/crashes/C1", "R/.._.._elsewhere/C1", false},
      {Style::posix, "..", "/var/crashes/C1", "R/_/C1", false},
      {Style::posix, ".", "/var/crashes/C1", "R/_/C1", false},
      {Style::posix, "a/b", "/var/crashes/C1", "R/a_b/C1", false},
      {Style::posix, "C:x", "/var/crashes/C1", "R/C_x/C1", false},
      {Style::posix, "a\nb", "/var/crashes/C1", "R/a_b/C1", false},
      {Style::posix, ".groups", "/var/crashes/.groups", "R/_groups/_groups", false},
      {Style::windows, ".GROUPS", R"(D:\Crashes\.Groups)", R"(R\_GROUPS\_Groups)", false},
      {Style::posix, "jdoe", "", "R/jdoe", true},
      {Style::posix, "jdoe", ".", "R/jdoe", true},
      {Style::posix, "jdoe", "/var/crashes/.", "R/jdoe", true},
      {Style::posix, "jdoe", "/var/crashes/..", "R", true},
      {Style::posix, "jdoe", "..", "R", true},
      {Style::posix, "jdoe", "/", "R/jdoe", true},
      {Style::posix, "jdoe", "///", "R/jdoe", true},
  };
  for (const Case& c : cases) {
    const bool windows = c.style == Style::windows;
    const std::string root = windows ? kWinRoot : kPosixRoot;
    std::string want = c.want;
    want.replace(0, 1, root);
    SCOPED_TRACE((windows ? "windows user=" : "posix user=") + c.user + " src=" + c.src_dir);

    const std::string dest = DestDir(root, c.user, c.src_dir, c.style);
    EXPECT_EQ(dest, want);
    const std::optional<std::string> reason = UncopyableSourceReason(c.src_dir, c.style);
    EXPECT_EQ(reason.has_value(), c.want_reason) << reason.value_or("");
    if (reason) {
      EXPECT_NE(reason->find("nothing copied"), std::string::npos) << *reason;
    } else if (!c.user.empty()) {
      // The user folder is exactly one level below the root, and the crash folder below it.
      const std::string user_folder = platform::path::Dir(dest, c.style);
      EXPECT_EQ(platform::path::Dir(user_folder, c.style), root);
      EXPECT_EQ(platform::path::Base(user_folder, c.style), SafeUserName(c.user));
    }
  }
}

TEST(UncopyableSourceReasonTest, SaysWhichPathAndWhy) {
  EXPECT_EQ(UncopyableSourceReason("", Style::posix),
            R"(crash folder path "" names no folder of its own; nothing copied)");
  EXPECT_EQ(UncopyableSourceReason(R"(D:\Crashes\..)", Style::windows),
            R"(crash folder path "D:\\Crashes\\.." names no folder of its own; nothing copied)");
  EXPECT_EQ(UncopyableSourceReason("/var/crashes/C1", Style::posix), std::nullopt);
  EXPECT_EQ(UncopyableSourceReason(R"(D:\Crashes\C1)", Style::windows), std::nullopt);
}

using ScopedTempDir = testutil::ScopedTempDir;

void Write(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The run's copy is quiet when it works and logs one line when it does not; either way it
// returns to the run.
TEST(RunCopyDirTest, LogsOneLineWhenTheCopyFails) {
  ScopedTempDir root;
  Write(root / "Crashes/C1/Game.log", "log");
  Write(root / "Crashes/C1/Game.dmp", "dump");
  const std::string dest = root / "repo/jdoe/C1";

  testing::internal::CaptureStderr();
  CopyDir(root / "Crashes/C1", dest, FilterFunc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(stdfs::exists(dest + "/Game.log"));
  EXPECT_FALSE(stdfs::exists(dest + "/Game.dmp"));

  Write(root / "Crashes/C1/Game.log", "changed");
  testing::internal::CaptureStderr();
  CopyDir(root / "Crashes/C1", dest, FilterFunc);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want_tail = " copy to " + dest + " failed: destination already exists\n";
  ASSERT_GE(err.size(), want_tail.size());
  EXPECT_EQ(err.substr(err.size() - want_tail.size()), want_tail) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  std::ifstream kept(dest + "/Game.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "log");
}

TEST(StagingNameTest, IsKnownByItsFormAlone) {
  EXPECT_EQ(StagingName("0123456789abcdef"), ".partial-0123456789abcdef");
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {".partial-0123456789abcdef", true},       {".partial-fedcba9876543210", true}, {"C1", false},
      {"partial-0123456789abcdef", false},        // no leading dot
      {".C1.partial-0123456789abcdef", false},    // the earlier form
      {".partial-0123456789ABCDEF", false},       // ids are lower case
      {".partial-0123456789abcde", false},        // 15 digits
      {".partial-0123456789abcdef0", false},      // 17 digits
      {".partial-0123456789abcdeg", false},       // not hex
      {".partial_0123456789abcdef", false},       // another mark
      {".partial-0123456789abcdef.lock", false},  // its lock file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStagingName(c.name), c.want);
  }
}

TEST(StagingNameTest, ItsLockFileIsKnownByItsFormAlone) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {".partial-0123456789abcdef.lock", true},
      {".partial-0123456789abcdef", false},        // the folder
      {".partial-0123456789ABCDEF.lock", false},   // ids are lower case
      {".partial-0123456789abcde.lock", false},    // 15 digits
      {".partial-0123456789abcdef.lock2", false},  // another suffix
      {".partial-0123456789abcdef.LOCK", false},
      {".lock", false},
      {"C1.lock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStagingLockName(c.name), c.want);
  }
}

// Names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The files under `folder` with their content, by path relative to it.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[stdfs::relative(entry.path(), folder).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class FileCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ / "repo");
    Write(src_ + "/Game.log", "the game's log");
    Write(src_ + "/Game.dmp", "dump");
    Write(src_ + "/Logs/Launch.log", "the launcher's log");
  }
  ScopedTempDir root_;
  const std::string src_ = root_ / "Crashes/C1";
  const std::string user_ = root_ / "repo/jdoe";
  const std::string dest_ = root_ / "repo/jdoe/C1";
  const std::map<std::string, std::string> want_ = {{"Game.log", "the game's log"},
                                                    {"Logs/Launch.log", "the launcher's log"}};
};

TEST_F(FileCrashTest, PublishesTheWholeCopyUnderItsNameAndLeavesNoStaging) {
  platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
  ASSERT_TRUE(filed.ok()) << filed.error().text;
  EXPECT_EQ(Files(dest_), want_);
  EXPECT_EQ(Names(user_), std::vector<std::string>{"C1"});
}

TEST_F(FileCrashTest, DestinationAlreadyThereIsLeftAsItWas) {
  Write(dest_ + "/Game.log", "an earlier copy");
  testing::internal::CaptureStderr();
  platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().text, "destination already exists");
  EXPECT_EQ(filed.error().kind, platform::ErrorKind::exists);
  EXPECT_EQ(Files(dest_), (std::map<std::string, std::string>{{"Game.log", "an earlier copy"}}));
  EXPECT_EQ(Names(user_), std::vector<std::string>{"C1"});
}

TEST_F(FileCrashTest, FailureLeavesNothingUnderTheDestinationOrInStaging) {
  // The user folder's place is taken by a file: nothing can be made under it.
  Write(root_ / "repo/jdoe", "not a folder");
  platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(Names(root_ / "repo"), std::vector<std::string>{"jdoe"});
  EXPECT_TRUE(stdfs::is_regular_file(root_ / "repo/jdoe"));

  // A source that is not a folder.
  stdfs::remove(root_ / "repo/jdoe");
  Write(root_ / "Crashes/file", "x");
  filed = FileCrash(root_ / "Crashes/file", root_ / "repo", dest_, "0123456789abcdef");
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().text, "source is not a directory");
  EXPECT_FALSE(FilingMayPassLater(filed.error(), root_ / "Crashes/file"));
  EXPECT_FALSE(stdfs::exists(user_)) << "nothing is made for a source that is no folder";
}

// A staging folder goes only when its run has ended (its lock can be taken), whatever its age;
// without a lock file, only after 24 h.
TEST_F(FileCrashTest, RemovesOnlyStagingFoldersOfRunsThatEnded) {
  const auto now = std::chrono::system_clock::now();
  const auto long_ago = now - std::chrono::hours(2);
  const auto days_ago = now - std::chrono::hours(25);
  enum class Lock { held, free, none };
  struct Leftover {
    std::string name;
    Lock lock;
    std::chrono::system_clock::time_point time;
    bool removed;
  };
  const Leftover leftovers[] = {
      {".partial-00000000000000a1", Lock::held, days_ago, false},     // a live run's, looking old
      {".partial-00000000000000a2", Lock::free, now, true},           // its run ended just now
      {".partial-00000000000000a3", Lock::none, long_ago, false},     // no lock file, 2 h old
      {".partial-00000000000000a4", Lock::none, days_ago, true},      // no lock file, 25 h old
      {".C4.partial-00000000000000a5", Lock::free, days_ago, false},  // not the staging form
      {"C6", Lock::none, days_ago, false},
  };
  std::vector<platform::fs::FileLock> held;
  for (const Leftover& l : leftovers) {
    const std::string path = user_ + "/" + l.name;
    Write(path + "/Game.log", "partial");
    ASSERT_TRUE(platform::fs::SetModified(path, l.time).ok());
    if (l.lock == Lock::none) continue;
    platform::Result<platform::fs::FileLock> lock =
        platform::fs::FileLock::TryLock(path + ".lock", platform::fs::FileLock::Create::if_missing);
    ASSERT_TRUE(lock.ok()) << lock.error().text;
    if (l.lock == Lock::held) held.push_back(std::move(*lock));
  }

  testing::internal::CaptureStderr();
  platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(filed.ok()) << filed.error().text;

  std::vector<std::string> want = {"C1"};
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name);
    const std::string path = user_ + "/" + l.name;
    EXPECT_EQ(stdfs::exists(path), !l.removed);
    const std::string line = "removed the staging folder " + platform::path::Join({user_, l.name}) +
                             " left by an earlier run";
    EXPECT_EQ(err.find(line) != std::string::npos, l.removed) << err;
    if (!l.removed) {
      want.push_back(l.name);
      if (l.lock != Lock::none) want.push_back(l.name + ".lock");
    }
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(user_), want);
  EXPECT_EQ(Files(dest_), want_);
}

// A run killed after publishing leaves its lock file alone beside the copy, and a later try of
// that very filing finds the copy there: the leftovers are cleared all the same, before "already
// exists" ends the filing; what a live run holds stays.
TEST_F(FileCrashTest, LeftoversAreClearedEvenWhenTheCrashIsFiledAlready) {
  Write(dest_ + "/Game.log", "published by the killed run");
  const std::string lone = user_ + "/.partial-00000000000000b1.lock";
  const std::string live_lock = user_ + "/.partial-00000000000000b2.lock";
  const std::string ended = user_ + "/.partial-00000000000000b3";
  Write(lone, "");
  Write(ended + "/Game.log", "partial");
  Write(ended + ".lock", "");
  platform::Result<platform::fs::FileLock> live =
      platform::fs::FileLock::TryLock(live_lock, platform::fs::FileLock::Create::if_missing);
  ASSERT_TRUE(live.ok()) << live.error().text;

  testing::internal::CaptureStderr();
  platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().text, "destination already exists");
  EXPECT_EQ(filed.error().kind, platform::ErrorKind::exists);
  EXPECT_EQ(Names(user_), (std::vector<std::string>{".partial-00000000000000b2.lock", "C1"}));
  EXPECT_NE(err.find("removed the staging folder " +
                     platform::path::Join({user_, ".partial-00000000000000b3"}) +
                     " left by an earlier run"),
            std::string::npos)
      << err;
  EXPECT_EQ(Files(dest_),
            (std::map<std::string, std::string>{{"Game.log", "published by the killed run"}}));
}

// The repository root is never made: a missing one fails the filing as a cause that may pass.
TEST_F(FileCrashTest, AMissingRootIsNeverMade) {
  const std::string root = root_ / "unmounted/repo";
  platform::Result<void> filed = FileCrash(src_, root, root + "/jdoe/C1", "0123456789abcdef");
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().text, "repository root " + root + " does not exist");
  EXPECT_TRUE(FilingMayPassLater(filed.error(), src_));
  EXPECT_FALSE(stdfs::exists(root_ / "unmounted"));
}

// A user folder that is not a real folder is refused for good, before anything is looked up,
// made or cleared through it: a link would send the copy outside the root.
TEST_F(FileCrashTest, AUserFolderThatIsNoRealFolderIsRefused) {
  const std::string elsewhere = root_ / "elsewhere";
  const std::string user = platform::path::Clean(user_);
  // What lies where a link leads: an abandoned staging folder that a filing into a real user
  // folder would clear.
  Write(elsewhere + "/.partial-00000000000000aa/Game.log", "left");
  ASSERT_TRUE(platform::fs::SetModified(elsewhere + "/.partial-00000000000000aa",
                                        std::chrono::system_clock::now() - std::chrono::hours(48))
                  .ok());
  struct Case {
    const char* what;
    std::function<bool()> make;  // false where the system makes no such thing
    std::string says;
  };
  const auto link_to = [&](const std::string& target) {
    return [this, target] {
      std::error_code no_link;
      stdfs::create_directory_symlink(target, user_, no_link);
      return !no_link;
    };
  };
  const Case cases[] = {
      {"a link to a folder", link_to(elsewhere), "the user folder " + user + " is a link"},
      {"a link that leads nowhere", link_to(root_ / "nowhere"),
       "the user folder " + user + " is a link"},
      {"a file",
       [&] {
         Write(user_, "a file");
         return true;
       },
       "the user folder " + user + " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wine makes no links.
    if (!c.make()) continue;
    platform::Result<void> filed = FileCrash(src_, root_ / "repo", dest_, "0123456789abcdef");
    ASSERT_FALSE(filed.ok());
    EXPECT_EQ(filed.error().text, c.says);
    EXPECT_EQ(filed.error().kind, platform::ErrorKind::unsafe);
    EXPECT_FALSE(FilingMayPassLater(filed.error(), src_));
    EXPECT_EQ(Names(elsewhere), std::vector<std::string>{".partial-00000000000000aa"});
    EXPECT_FALSE(stdfs::exists(root_ / "nowhere"));
    EXPECT_EQ(Names(root_ / "repo"), std::vector<std::string>{"jdoe"});
    stdfs::remove(user_);
  }
}

// The name is chosen among what the user folder holds: the first of "C1", "C1 (2)", ... that is
// not there, whatever is there (a folder, a file, a link); the staging forms are never chosen.
TEST_F(FileCrashTest, ChooseDestDirPassesOverTakenNames) {
  const std::string repo = root_ / "repo";
  const auto clean = [](const std::string& path) { return platform::path::Clean(path); };
  EXPECT_EQ(ChooseDestDir(repo, "jdoe", src_), clean(dest_)) << "a user folder not made yet";
  Write(dest_ + "/Game.log", "an older crash's log");
  EXPECT_EQ(ChooseDestDir(repo, "jdoe", src_), clean(dest_ + " (2)"));
  Write(dest_ + " (2)", "a file");
  // A link that leads nowhere, where the system makes one (not Wine); else one more file.
  std::error_code no_link;
  stdfs::create_directory_symlink(root_ / "nowhere", dest_ + " (3)", no_link);
  if (no_link) Write(dest_ + " (3)", "a file");
  EXPECT_EQ(ChooseDestDir(repo, "jdoe", src_), clean(dest_ + " (4)"));
  // No user name: straight into the root.
  Write(repo + "/C1/Game.log", "a crash filed without a user");
  EXPECT_EQ(ChooseDestDir(repo, "", src_), clean(repo + "/C1 (2)"));

  const std::string staged = root_ / "Crashes/.partial-0123456789abcdef";
  Write(staged + "/Game.log", "log");
  EXPECT_EQ(ChooseDestDir(repo, "jdoe", staged), clean(user_ + "/.partial-0123456789abcdef (2)"));
}

// Where the user folder cannot be looked into, nothing counts as taken: the filing meets what is
// there, and a link is never looked through.
TEST_F(FileCrashTest, ChooseDestDirLooksOnlyIntoARealUserFolderOfARootThatIsThere) {
  const std::string missing = root_ / "unmounted/repo";
  EXPECT_EQ(ChooseDestDir(missing, "jdoe", src_), platform::path::Clean(missing + "/jdoe/C1"));
  const std::string elsewhere = root_ / "elsewhere";
  Write(elsewhere + "/C1/Game.log", "a crash elsewhere");
  stdfs::create_directories(root_ / "repo");
  std::error_code no_link;
  stdfs::create_directory_symlink(elsewhere, user_, no_link);
  if (no_link) GTEST_SKIP() << "this system makes no link to a folder: " << no_link.message();
  EXPECT_EQ(ChooseDestDir(root_ / "repo", "jdoe", src_), platform::path::Clean(dest_));
}

// A crash folder whose name takes all 255 bytes a name may have is filed: the staging name does
// not repeat it.
TEST_F(FileCrashTest, ACrashFolderNameOf255BytesIsFiled) {
  const std::string name(255, 'c');
  Write(root_ / ("Crashes/" + name + "/Game.log"), "log");
  const std::string dest = user_ + "/" + name;
  platform::Result<void> filed =
      FileCrash(root_ / ("Crashes/" + name), root_ / "repo", dest, "0123456789abcdef");
  ASSERT_TRUE(filed.ok()) << filed.error().text;
  EXPECT_EQ(Names(user_), std::vector<std::string>{name});
}

TEST(FilingMayPassLaterTest, OnlyPassingCausesWhileTheCrashFolderIsThere) {
  ScopedTempDir root;
  Write(root / "C1/Game.log", "log");
  Write(root / "file", "x");
  using platform::ErrorKind;
  struct Case {
    const char* what;
    ErrorKind kind;
    std::string src;
    bool want;
  };
  const Case cases[] = {
      {"a folder on the way is missing", ErrorKind::not_exist, root / "C1", true},
      {"full disk, I/O or network", ErrorKind::unavailable, root / "C1", true},
      {"permission denied, or a read-only share", ErrorKind::denied, root / "C1", true},
      {"a user folder that is a link", ErrorKind::unsafe, root / "C1", false},
      {"anything else", ErrorKind::other, root / "C1", false},
      {"destination already exists", ErrorKind::exists, root / "C1", false},
      {"the crash folder has gone", ErrorKind::not_exist, root / "gone", false},
      {"the crash folder is a file", ErrorKind::unavailable, root / "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FilingMayPassLater(platform::Error{"x", c.kind}, c.src), c.want);
  }
}

TEST(FilingNoteTest, KeptOrRefusedFilingsHaveTheirLine) {
  using platform::ErrorKind;
  struct Case {
    const char* what;
    std::string text;
    ErrorKind kind;
    bool kept;
    std::string want;  // "" for no line
  };
  const Case cases[] = {
      {"kept: the root missing", "repository root /r does not exist", ErrorKind::not_exist, true,
       "Not filed yet: repository root /r does not exist; it will be filed when the share "
       "allows."},
      {"kept: permission denied", "mkdir /r/jdoe: permission denied", ErrorKind::denied, true,
       "Not filed yet: mkdir /r/jdoe: permission denied; it will be filed when the share allows."},
      {"refused: a link", "the user folder /r/jdoe is a link", ErrorKind::unsafe, false,
       "Not filed: the user folder /r/jdoe is a link."},
      {"failed for good otherwise", "file name too long", ErrorKind::other, false, ""},
      {"not kept, though it may pass (no outbox)", "x", ErrorKind::denied, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FilingNote(platform::Error{c.text, c.kind}, c.kept).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace crashreport
