// The copy under attack while it runs, and killed at the end of a filing:
//   - entries of the crash folder are swapped for links and a FIFO while the copy, slowed at
//     each flush as on a slow share, is still on its way to them: nothing a link leads to is
//     filed, and the run does not wait on the FIFO;
//   - a run killed right after publishing its copy, before it removes its staging lock file:
//     the later try of its filing finds the copy there and clears the lock file all the same.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;
using namespace std::chrono_literals;

constexpr const char* kHookPath = "/services/T0FAULT/B0FAULT/fault-copy-tok";

class CopyRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::ProgramIsWindows()) {
      GTEST_SKIP() << "strace slows or kills one Linux process: under Wine the program's file "
                      "work goes through the Wine server too, and Wine follows a link to a file "
                      "even when asked to open the link itself, so the race is shown on Linux "
                      "only";
    }
    if (const std::string why = fault::WhyNoStrace(); !why.empty()) GTEST_SKIP() << why;
    hook_ = receivers_.Start("ok");
    ASSERT_FALSE(hook_.port.empty());
  }

  harness::EnvChanges Env() const {
    harness::EnvChanges env = fault::TracedEnv();
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath);
    env.emplace_back("STANDIN_REPORT", "none");
    return env;
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
};

TEST_F(CopyRacesTest, EntriesSwappedForLinksDuringASlowCopyAreNotFiled) {
  harness::MakeDirs(ws_.repository);
  const std::string crash = "CrashSwapped";
  const std::string src = fault::MakeCrash(ws_, crash, 0);
  // Copied in byte order: six logs, each held 700 ms as it is finished, then the entries that are
  // swapped while the copy is still on the first ones.
  for (char c = 'a'; c <= 'f'; ++c) {
    harness::WriteFile(src + "/Logs/" + c + ".log", std::string("log ") + c + "\n");
  }
  harness::WriteFile(src + "/Logs/s_secret.log", "to become a link to a secret\n");
  harness::WriteFile(src + "/Logs/t_keys/readme.txt", "to become a link to keys\n");
  harness::WriteFile(src + "/Logs/u_fifo.log", "to become a FIFO\n");
  harness::WriteFile(src + "/Logs/z.log", "the last log\n");
  const std::string secret = ws_.root / "private/secret.txt";
  const std::string keys = ws_.root / "private/keys";
  harness::WriteFile(secret, "SECRET-51D0");
  harness::WriteFile(keys + "/id_key", "KEY-C0DE");

  auto run = std::async(std::launch::async, [&] {
    return harness::RunProgramWrapped(fault::SlowShareWrapper(700ms), ws_, {ProgramPath(src)},
                                      Env(), std::chrono::seconds(180));
  });

  // The moment: the copy of the first log is in the staging folder, so the folder of logs has
  // been listed, and the swapped entries are still seconds away.
  const std::string user = ws_.repository + "/jdoe";
  bool reached = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !reached && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    for (const std::string& name : fault::StagingLeft(user)) {
      if (!name.ends_with(".lock") && harness::Exists(user + "/" + name + "/Logs/a.log")) {
        reached = !harness::Exists(user + "/" + name + "/Logs/s_secret.log");
        ASSERT_TRUE(reached) << "the copy passed the entries before they were swapped: slow it "
                                "more";
      }
    }
  }
  ASSERT_TRUE(reached) << "the run never reached its copy\n" << testutil::Clip(run.get().err);
  stdfs::remove(src + "/Logs/s_secret.log");
  stdfs::remove_all(src + "/Logs/t_keys");
  stdfs::remove(src + "/Logs/u_fifo.log");
  ASSERT_EQ(::symlink(secret.c_str(), (src + "/Logs/s_secret.log").c_str()), 0);
  ASSERT_EQ(::symlink(keys.c_str(), (src + "/Logs/t_keys").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/Logs/u_fifo.log").c_str(), 0644), 0);

  const harness::ProcessResult result = run.get();
  ASSERT_FALSE(result.timed_out) << "the run waited on the FIFO";
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> want = {"Game.log=log of " + crash + "\n", "Logs/"};
  for (char c = 'a'; c <= 'f'; ++c) {
    want.push_back(std::string("Logs/") + c + ".log=log " + c + "\n");
  }
  want.push_back("Logs/z.log=the last log\n");
  EXPECT_EQ(testutil::Tree(fault::FiledAt(ws_, crash)), want) << result.err;
  for (const std::string& line : testutil::Tree(ws_.repository)) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("KEY-"), std::string::npos) << line;
  }
  EXPECT_EQ(fault::StagingLeft(user), std::vector<std::string>{});
}

TEST_F(CopyRacesTest, ARunKilledAfterPublishingLeavesALockFileThatTheRetryClears) {
  harness::MakeDirs(ws_.repository);
  const std::string crash = "CrashPublished";
  const std::string src = fault::MakeCrash(ws_, crash);
  const std::string dest = fault::FiledAt(ws_, crash);

  // Traced once, to find the removal of the staging lock file after the publishing rename.
  const std::string learn = receivers_.dir() / "learn.trace";
  const auto traced =
      harness::RunProgramWrapped(fault::TraceWrapper(learn), ws_, {ProgramPath(src)}, Env());
  fault::Trace trace = fault::ReadTrace(learn);
  const std::size_t published = fault::FirstWhere(trace, [&](const fault::Call& call) {
    return call.name.starts_with("rename") && !call.strings.empty() && call.strings.back() == dest;
  });
  ASSERT_LT(published, trace.calls.size()) << "the traced run never published\n" << traced.err;
  std::size_t unlock = published;
  for (; unlock < trace.calls.size(); ++unlock) {
    const fault::Call& call = trace.calls[unlock];
    if (call.pid == trace.main_pid && call.name.starts_with("unlink") && !call.strings.empty() &&
        call.strings.back().find("/.partial-") != std::string::npos &&
        call.strings.back().ends_with(".lock")) {
      break;
    }
  }
  ASSERT_LT(unlock, trace.calls.size()) << "the traced run never removed its lock file";
  const fault::KillPoint point{trace.calls[unlock].name, trace.calls[unlock].ordinal, "lock", 0};

  // Again from the start, killed there.
  stdfs::remove_all(ws_.repository);
  stdfs::remove_all(ws_.outbox);
  harness::MakeDirs(ws_.repository);
  const std::size_t posts_before = fault::PostCount(hook_.record);
  const std::string kill_trace = receivers_.dir() / "kill.trace";
  const auto killed = harness::RunProgramWrapped(fault::KillWrapper(point, kill_trace), ws_,
                                                 {ProgramPath(src)}, Env());
  ASSERT_TRUE(fault::ReadTrace(kill_trace).killed)
      << "not killed at " << fault::Describe(point) << "\n"
      << testutil::Clip(killed.err);
  const std::string user = ws_.repository + "/jdoe";
  ASSERT_TRUE(harness::Exists(dest));
  const std::vector<std::string> left = fault::StagingLeft(user);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().ends_with(".lock")) << left.front();

  // The later try of the killed run's filing, written ahead: nothing else files into the folder.
  harness::MakeDue(ws_.outbox);
  harness::EnvChanges env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kHookPath}};
  const auto retry = harness::RunProgram(ws_, {"--send-outbox"}, env);
  EXPECT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_EQ(fault::StagingLeft(user), std::vector<std::string>{}) << retry.err;
  fault::ExpectWhole(src, dest);
  EXPECT_EQ(fault::PostsFor(hook_.record, crash, posts_before), 1) << retry.err;
  EXPECT_EQ(fault::OutboxFilesFor(ws_, crash), std::vector<std::string>{}) << retry.err;
}

}  // namespace
