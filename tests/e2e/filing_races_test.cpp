// End-to-end tests of the built program: a crash folder that changes under the copy, and the
// retry of a filing whose run was killed after publishing it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "open_hold.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;
using testutil::HasLogLine;
using testutil::Tree;

constexpr const char* kHookPath = "/services/T0RACES/B0RACES/filing-races-tok";

// The names in `folder` (one level) that a staging folder or its lock file has.
std::vector<std::string> StagingNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".partial-") != std::string::npos) names.push_back(name);
  }
  return names;
}

class FilingRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_ = receivers_.Start("ok");
    ASSERT_FALSE(hook_.port.empty());
  }

  harness::EnvChanges Env() const {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath},
            {"STANDIN_REPORT", "none"}};
  }

  receiver::Receivers receivers_;
  receiver::Server hook_;
};

// Entries of the crash folder are swapped after the program listed the folder and before it
// opens them: a file for a link to a secret file, a folder for a link to a folder of keys,
// another file for a FIFO. None of it is filed, the run does not wait on the FIFO, and the rest
// of the crash folder is filed whole.
TEST_F(FilingRacesTest, EntriesSwappedForLinksOrAFifoDuringTheCopyAreNotFiled) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "the race is shown on Linux only: Wine follows a link to a file even when "
                    "asked to open the link itself, and reports no reparse tag on a folder "
                    "link's handle; the Windows decision is covered by a table test of "
                    "attributes and tags";
  }
  Workspace ws;
  // Copied in byte order: a.log (where the program is held), b.log, c.log, keys/, z.log.
  harness::WriteFile(ws.crash_dir + "/a.log", "the game's log\n");
  harness::WriteFile(ws.crash_dir + "/b.log", "to become a link\n");
  harness::WriteFile(ws.crash_dir + "/c.log", "to become a FIFO\n");
  harness::WriteFile(ws.crash_dir + "/keys/readme.txt", "to become a link to keys\n");
  harness::WriteFile(ws.crash_dir + "/z.log", "the last log\n");
  const std::string secret = ws.root / "private/secret.txt";
  const std::string keys = ws.root / "private/keys";
  harness::WriteFile(secret, "SECRET-0F3A");
  harness::WriteFile(keys + "/id_key", "KEY-77C1");

  const std::string crash = ws.crash_dir;
  testutil::OnFirstOpen hold(crash + "/a.log", [&] {
    std::error_code ec;
    stdfs::remove(crash + "/b.log", ec);
    stdfs::remove_all(crash + "/keys", ec);
    stdfs::remove(crash + "/c.log", ec);
    return ::symlink(secret.c_str(), (crash + "/b.log").c_str()) == 0 &&
           ::symlink(keys.c_str(), (crash + "/keys").c_str()) == 0 &&
           ::mkfifo((crash + "/c.log").c_str(), 0644) == 0;
  });
  if (!hold.error().empty()) {
    GTEST_SKIP() << "needs fanotify permission events (root, CAP_SYS_ADMIN): " << hold.error();
  }

  const auto result = harness::RunProgram(ws, {ProgramPath(ws.crash_dir)}, Env());
  ASSERT_FALSE(result.timed_out) << "the run waited on the FIFO";
  EXPECT_TRUE(hold.acted());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string dest = ws.repository + "/jdoe/C1";
  EXPECT_TRUE(HasLogLine(result.err, "filed the crash folder at " + dest)) << result.err;
  EXPECT_EQ(Tree(dest),
            (std::vector<std::string>{"a.log=the game's log\n", "z.log=the last log\n"}));
  for (const std::string& line : Tree(ws.repository)) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("KEY-"), std::string::npos) << line;
  }
  EXPECT_EQ(Tree(ws.root / "private"),
            (std::vector<std::string>{"keys/", "keys/id_key=KEY-77C1", "secret.txt=SECRET-0F3A"}));
}

// A run killed right after publishing its copy leaves its staging lock file alone beside it. The
// later try of that filing finds the crash filed already, and clears the lock file all the same.
TEST_F(FilingRacesTest, ALoneLockFileIsClearedByTheRetryOfItsFiling) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  // The root is missing: the filing is kept for a later run.
  stdfs::remove(ws.repository);
  const auto first = harness::RunProgram(ws, {ProgramPath(ws.crash_dir)}, Env());
  ASSERT_FALSE(first.timed_out);
  ASSERT_TRUE(HasLogLine(first.err, "filing kept in the outbox; a later run will retry it"))
      << first.err;

  // What a later try that was killed right after publishing leaves: the whole copy under its
  // name, and its staging lock file.
  const std::string user = ws.repository + "/jdoe";
  harness::WriteFile(user + "/C1/Game.log", "the game's log\n");
  harness::WriteFile(user + "/.partial-5eed5eed5eed5eed.lock", "");
  harness::MakeDue(ws.outbox);

  const auto retry = harness::RunProgram(ws, {"--send-outbox"}, Env());
  ASSERT_FALSE(retry.timed_out);
  EXPECT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_EQ(StagingNames(user), std::vector<std::string>{}) << retry.err;
  EXPECT_EQ(Tree(user), (std::vector<std::string>{"C1/", "C1/Game.log=the game's log\n"}));
  // The filing is done with: nothing of it waits any more.
  EXPECT_EQ(fault::OutboxFilesFor(ws, "C1"), std::vector<std::string>{}) << retry.err;
}

}  // namespace
