// End-to-end tests of a share that refuses a filing for now: one that denies this user
// permission, one mounted read-only, and a share whose mount point is not mounted (its empty
// local folder is never taken for it). Each filing is kept in the outbox, its message is posted
// at once with its link and a line saying why nothing is filed yet, and the first run after the
// share allows it files the crash and posts nothing more.
//
// These need root: to run the program as another user, to mount, or to give it a mount
// namespace of its own. Without root, or against the Windows program, they skip and say why.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::FilesInOutbox;
using harness::LinkTo;
using harness::ProgramPath;
using harness::Workspace;
using testutil::HasLogLine;
using testutil::Tree;

constexpr const char* kHookPath = "/services/T0REFUSED/B0REFUSED/filing-refused-tok";
// The user the program runs as when the share must refuse it: nobody.
constexpr unsigned kOtherUser = 65534;

// The line a message carries about a filing kept for later.
std::string KeptNote(const std::string& why) {
  return "Not filed yet: " + why + "; it will be filed when the share allows.";
}

// Gives `path` and everything below it to `uid`.
void GiveTo(const std::string& path, unsigned uid) {
  const auto give = [uid](const stdfs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p << ": " << std::strerror(errno);
  };
  give(path);
  for (const auto& entry : stdfs::recursive_directory_iterator(path)) give(entry.path());
}

// `dir` mounted read-only over itself, until Remove() or the end of the test.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(const std::string& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      error_ = "mounting needs root, and the test runs as uid " + std::to_string(::geteuid());
    } else if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind mount failed: ") + std::strerror(errno);
    } else if (mounted_ = true; ::mount(nullptr, dir.c_str(), nullptr,
                                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::string("remount read-only failed: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyBind() { Remove(); }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  void Remove() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

class FilingRefusedTest : public testing::Test {
 protected:
  void SetUp() override { hook_ = servers_.Start("ok"); }

  harness::EnvChanges Env() const {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath},
            {"STANDIN_REPORT", "none"}};
  }

  // The text of each message posted, in order.
  std::vector<std::string> Texts() const { return receiver::MessageTexts(hook_.record); }

  // Checks the run that met the refusal: the filing kept, the message posted once with its link
  // to `dest` and the line for `why`.
  void ExpectKeptAndAnnounced(const harness::ProcessResult& run, const Workspace& ws,
                              const std::string& dest, const std::string& why) {
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(HasLogLine(run.err, "filing kept in the outbox; a later run will retry it"))
        << run.err;
    EXPECT_FALSE(harness::Exists(dest));
    EXPECT_EQ(FilesInOutbox(ws).size(), 1u) << "the filing waits alone";
    const std::vector<std::string> texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(receiver::LinkInText(texts[0]), LinkTo(dest));
    EXPECT_NE(texts[0].find(KeptNote(why)), std::string::npos) << texts[0];
  }

  // Checks the later run that filed the kept crash: whole at `dest`, nothing more posted for it
  // (`posted` messages in all, the later run's own included).
  void ExpectFiledLater(const harness::ProcessResult& run, const Workspace& ws,
                        const std::string& dest, std::size_t posted = 1) {
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(HasLogLine(run.err, "outbox: filed C1 into " + dest)) << run.err;
    EXPECT_EQ(Tree(dest), std::vector<std::string>{"Game.log=the game's log\n"});
    EXPECT_EQ(Texts().size(), posted) << "a later filing posts nothing";
    EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
  }

  receiver::Receivers servers_;
  receiver::Server hook_;
};

// The share denies this user permission, at the root or in the user's own folder: the filing is
// kept, and once permission is given the next pass files it.
TEST_F(FilingRefusedTest, AShareThatDeniesPermissionKeepsTheFilingUntilItIsGiven) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "under Wine the program runs as root, whom permission bits never stop, and "
                    "its Wine prefix belongs to root, so Wine will not start as another user";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  // The program runs as nobody: the repository root (and, in the second case, the user folder)
  // belongs to root and only root may write in it.
  const std::vector<std::string> as_other_user = {"setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups"};
  struct Case {
    const char* what;
    bool user_folder_there;
  };
  for (const Case& c : {Case{"the root", false}, Case{"the user folder", true}}) {
    SCOPED_TRACE(c.what);
    hook_ = servers_.Start("ok");
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    GiveTo(ws.root.path(), kOtherUser);
    GiveTo(ws.repository, 0);
    if (c.user_folder_there) harness::MakeDirs(ws.repository + "/jdoe");
    const std::string dest = ws.repository + "/jdoe/C1";

    const auto first = harness::RunProgramWrapped(as_other_user, ws, {ws.crash_dir}, Env());
    if (!c.user_folder_there) {
      const std::string why = "mkdir " + ws.repository + "/jdoe: permission denied";
      EXPECT_TRUE(HasLogLine(first.err, "copy to " + dest + " failed: " + why)) << first.err;
      ExpectKeptAndAnnounced(first, ws, dest, why);
    } else {
      // The refusal names the staging lock file, whose id is the run's own.
      EXPECT_NE(first.err.find(": permission denied"), std::string::npos) << first.err;
      const std::vector<std::string> texts = Texts();
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find("Not filed yet: "), std::string::npos) << texts[0];
      EXPECT_NE(texts[0].find(": permission denied; it will be filed when the share allows."),
                std::string::npos)
          << texts[0];
      EXPECT_EQ(FilesInOutbox(ws).size(), 1u);
    }

    GiveTo(ws.repository, kOtherUser);
    harness::MakeDue(ws.outbox);
    const auto later = harness::RunProgramWrapped(as_other_user, ws, {"--send-outbox"}, Env());
    ExpectFiledLater(later, ws, dest);
  }
}

// The share is mounted read-only: the filing is kept, and once it is writable again the next
// crash run files it too.
TEST_F(FilingRefusedTest, AReadOnlyShareKeepsTheFilingUntilItIsWritable) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "under Wine every run shares one Wine server, which does the file operations "
                    "in the mount namespace it started in, and may not see a mount made later";
  }
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  ReadOnlyBind read_only(ws.repository);
  if (!read_only.error().empty()) GTEST_SKIP() << read_only.error();
  const std::string dest = ws.repository + "/jdoe/C1";

  const auto first = harness::RunProgram(ws, {ws.crash_dir}, Env());
  const std::string why = "mkdir " + ws.repository + "/jdoe: read-only file system";
  EXPECT_TRUE(HasLogLine(first.err, "copy to " + dest + " failed: " + why)) << first.err;
  ExpectKeptAndAnnounced(first, ws, dest, why);

  read_only.Remove();
  harness::MakeDue(ws.outbox);
  harness::WriteFile(ws.root / "Crashes/C2/Game.log", "the next crash's log\n");
  const auto later = harness::RunProgram(ws, {ws.root / "Crashes/C2"}, Env());
  EXPECT_EQ(harness::ReadFile(ws.repository + "/jdoe/C2/Game.log"), "the next crash's log\n");
  // The next crash is announced, the kept one not again.
  ExpectFiledLater(later, ws, dest, 2);
}

// A share whose mount point is not mounted leaves an empty local folder there. A root on it
// (the mount point itself, or reached through a link) counts as missing: nothing is filed into
// the local folder, where the share would hide it once mounted. The filing is kept, --check
// fails the root with the same words, and once the share is mounted the next pass files into
// it. Each run has a mount namespace of its own, in which a table of the test's stands for
// /etc/fstab.
TEST_F(FilingRefusedTest, AShareNotMountedAtItsMountPointKeepsTheFiling) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "Windows has no table of mount points: a share is reached by its name, "
                    "never through an empty local folder";
  }
  const harness::ProcessResult probe = harness::RunProcess(
      {"unshare", "--mount", "--propagation", "private", "true"}, "", {}, std::chrono::seconds(30));
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own (unshare --mount, as root): " << probe.err;
  }
  struct Case {
    const char* what;
    std::string root;  // relative to the workspace root
  };
  for (const Case& c : {Case{"the mount point itself", "crash share"},
                        Case{"a link to the mount point", "via-link"}}) {
    SCOPED_TRACE(c.what);
    hook_ = servers_.Start("ok");
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    // The mount point, empty while the share is not mounted; the share's own folder, which a
    // bind mount puts there; and the table that names the mount point, its blank written \040.
    const std::string mount_point = ws.root / "crash share";
    const std::string share = ws.root / "share content";
    harness::MakeDirs(mount_point);
    harness::MakeDirs(share);
    stdfs::create_directory_symlink(mount_point, ws.root / "via-link");
    const std::string fstab = ws.root / "fstab";
    harness::WriteFile(fstab,
                       "# the test's table\nUUID=0a1b / ext4 defaults 0 1\n"
                       "srv:/crashes " +
                           ws.root.path() +
                           "/crash\\040share nfs "
                           "defaults,_netdev 0 0\n");
    const std::string root = ws.root / c.root;
    const std::string dest = root + "/jdoe/C1";
    harness::EnvChanges env = Env();
    env.emplace_back("CRASHREPORT_REPOSITORY_ROOT", root);
    const std::vector<std::string> unmounted = {"unshare",
                                                "--mount",
                                                "--propagation",
                                                "private",
                                                "sh",
                                                "-c",
                                                "mount --bind \"$0\" /etc/fstab && exec \"$@\"",
                                                fstab};
    const std::vector<std::string> mounted = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount --bind \"$0\" /etc/fstab && mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
        fstab,
        share,
        mount_point};

    const auto first = harness::RunProgramWrapped(unmounted, ws, {ws.crash_dir}, env);
    const std::string why =
        "repository root " + root + " lies on " + mount_point + ", which is not mounted";
    EXPECT_TRUE(HasLogLine(first.err, why + "; the filing is kept")) << first.err;
    ExpectKeptAndAnnounced(first, ws, dest, why);
    EXPECT_EQ(Tree(mount_point), std::vector<std::string>{}) << "nothing on the local disk";

    const auto check = harness::RunProgramWrapped(unmounted, ws, {"--check"}, env);
    EXPECT_EQ(check.exit_code, 1) << check.out;
    EXPECT_NE(check.out.find("FAIL repository root: " + root + " lies on " + mount_point +
                             ", which is not mounted; the filing is kept; to fix: "),
              std::string::npos)
        << check.out;

    harness::MakeDue(ws.outbox);
    const auto later = harness::RunProgramWrapped(mounted, ws, {"--send-outbox"}, env);
    ASSERT_FALSE(later.timed_out);
    EXPECT_EQ(later.exit_code, 0) << later.err;
    EXPECT_TRUE(HasLogLine(later.err, "outbox: filed C1 into " + dest)) << later.err;
    EXPECT_EQ(Tree(share + "/jdoe/C1"), std::vector<std::string>{"Game.log=the game's log\n"});
    EXPECT_EQ(Tree(mount_point), std::vector<std::string>{});
    EXPECT_EQ(Texts().size(), 1u) << "a later filing posts nothing";
    EXPECT_EQ(FilesInOutbox(ws), std::vector<std::string>{});
    const auto check_mounted = harness::RunProgramWrapped(mounted, ws, {"--check"}, env);
    EXPECT_NE(check_mounted.out.find("ok   repository root: "), std::string::npos)
        << check_mounted.out;
  }
}

}  // namespace
