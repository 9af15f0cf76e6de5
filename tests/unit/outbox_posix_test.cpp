// The outbox against other processes and other users: the POSIX side, on the real file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "outbox/outbox.h"
#include "platform/fs/fs.h"
#include "scoped_temp_dir.h"
#include "utc_time.h"

namespace outbox {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::hours;
using testutil::Utc;

// One fixed time is used both to stamp the entries and as the base for every claim time, so the
// results never depend on the wall clock.
const Clock::time_point kNow = Utc(2024, 5, 1, 12, 0, 0);

// Builds the smallest message entry for a crash name: stamped at kNow, with an empty JSON object
// as its body.
Entry Message(const std::string& crash) {
  Entry e;
  e.kind = EntryKind::message;
  e.made = kNow;
  e.crash_name = crash;
  e.body = "{}";
  return e;
}

// A run in another process that writes an entry ahead and holds it until told to go on (it
// then ends without finishing it) or until it is killed.
class OtherProcessRun {
 public:
  // The ready pipe lets the parent block until the child holds its claim, and the go pipe lets the
  // parent tell the child to exit. If either pipe fails, pid_ stays -1 and ready() reports false.
  explicit OtherProcessRun(const std::string& dir) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    // The child opens the same folder under another run name, claims one entry and signals. Exit
    // codes 2 to 4 show which step failed. _exit skips the atexit handlers and static destructors
    // copied from the parent.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      platform::Result<Outbox> box = Outbox::Open(dir, "other", nullptr);
      if (!box) ::_exit(2);
      platform::Result<Claimed> held = box->KeepClaimed(Message("Crash-A"));
      if (!held) ::_exit(3);
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      char got = 0;
      (void)::read(go[0], &got, 1);
      ::_exit(0);  // ends holding it: neither Done nor Release
    }
    ::close(ready[1]);
    ::close(go[0]);
    // The parent closes its own write end of ready first, so a child that dies early makes read
    // return 0 and ready_ false instead of blocking.
    go_ = go[1];
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // Kills a child that is still running, so a failed assertion never leaves a process holding the
  // claim. After End, pid_ is -1 and only the pipe is closed.
  ~OtherProcessRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
  }
  bool ready() const { return ready_; }
  // Ends the run: by its own exit, or killed.
  void End(bool killed) {
    // Neither path calls Done or Release, so the outbox must see the claim as abandoned both after
    // a clean exit and after SIGKILL.
    if (killed) {
      ::kill(pid_, SIGKILL);
    } else {
      const char byte = 'g';
      (void)::write(go_, &byte, 1);
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ready_ = false;
};

// Runs the same checks twice, once for each way the other process can end.
TEST(OutboxPosixTest, AClaimHeldByAnotherProcessIsTakenOnlyOnceItEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    testutil::ScopedTempDir temp;
    const std::string dir = temp / "outbox";
    OtherProcessRun other(dir);
    ASSERT_TRUE(other.ready());
    platform::Result<Outbox> box = Outbox::Open(dir, "here", nullptr);
    ASSERT_TRUE(box.ok()) << box.error().text;
    // Claim times two hours before, two hours after and 999 hours after kNow must all find nothing
    // while the holder lives, so the hold does not lapse with time.
    for (const Clock::time_point at : {kNow, kNow + hours(2), kNow - hours(2), kNow + hours(999)}) {
      platform::Result<std::optional<Claimed>> claimed = box->ClaimNext(at);
      ASSERT_TRUE(claimed.ok()) << claimed.error().text;
      EXPECT_FALSE(claimed->has_value()) << FormatStamp(at);
    }
    other.End(killed);
    // Once the child has been reaped, the same entry can be claimed, and Done finishes it.
    platform::Result<std::optional<Claimed>> claimed = box->ClaimNext(kNow);
    ASSERT_TRUE(claimed.ok()) << claimed.error().text;
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ((*claimed)->entry.crash_name, "Crash-A");
    EXPECT_TRUE(box->Done(**claimed).ok());
  }
}

TEST(OutboxPosixTest, AnOutboxOthersMayWriteIsRefused) {
  testutil::ScopedTempDir temp;
  struct Case {
    std::string what;
    mode_t mode;
    std::string error;  // empty: opened
  };
  // An empty error means Open must succeed. Otherwise the expected text is the folder path, a
  // space, then the message.
  const Case cases[] = {
      {"private", 0700, ""},
      {"readable by all", 0755, ""},
      {"writable by its group", 0770, "is writable by group or others"},
      {"writable by others", 0703, "is writable by group or others"},
      {"writable by all, sticky", 01777, "is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = temp / ("outbox-" + std::to_string(c.mode));
    ASSERT_TRUE(stdfs::create_directory(dir));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    platform::Result<Outbox> box = Outbox::Open(dir, "run1", nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(box.ok()) << box.error().text;
    } else {
      ASSERT_FALSE(box.ok());
      EXPECT_EQ(box.error().text, dir + " " + c.error);
      // A refused folder must be left with nothing written into it.
      EXPECT_TRUE(stdfs::is_empty(dir));
    }
  }
  // A new outbox folder is made private, whatever the umask lets through.
  const mode_t old_umask = ::umask(0);
  // The umask is 0 only around this Open, so nothing masks the mode Open asks for. The check below
  // then shows that Open itself makes the folder, and its missing parent, private.
  platform::Result<Outbox> fresh = Outbox::Open(temp / "new/outbox", "run1", nullptr);
  ::umask(old_umask);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((temp / "new/outbox").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and the special bits before comparing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OutboxPosixTest, AnOutboxOfAnotherUserIsRefused) {
  // Changing a folder's owner to another user needs root, so other runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  testutil::ScopedTempDir temp;
  const std::string dir = temp / "outbox";
  ASSERT_TRUE(stdfs::create_directory(dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The mode stays 0700, so ownership is the only way this folder differs from the accepted
  // private case.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  platform::Result<Outbox> box = Outbox::Open(dir, "run1", nullptr);
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().text, dir + " belongs to another user");
}

}  // namespace
}  // namespace outbox
