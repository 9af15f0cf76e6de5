#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "diagnostics.h"
#include "files.h"
#include "run_state.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace {

// A report that is a FIFO held open by a writer would block a reader until the writer closes
// it; the crash info is read from regular files only.
TEST(GetCrashInfo, FifoReportDoesNotBlock) {
  testutil::ScopedTempDir dir;
  const std::string fifo = dir / "Diagnostics.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);

  auto done = std::async(std::launch::async, [&] {
    return crashreport::GetCrashInfo(crashreport::RunState{}, dir.path());
  });
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);  // releases a blocked reader, so that a failing test still ends
  ::close(reader);
  ASSERT_TRUE(finished);
  EXPECT_EQ(done.get().Callstack, "");
}

// Only regular files, and links to them, are dumps; entries of other kinds with a dump's name are
// passed over.
TEST(FindDumps, OnlyFilesAndLinksToFilesAreDumps) {
  testutil::ScopedTempDir dir;
  namespace stdfs = std::filesystem;
  testutil::WriteFile(dir / "elsewhere/real.bin", "MDMP");
  stdfs::create_directories(dir / "elsewhere/folder");
  ASSERT_EQ(::mkfifo((dir / "fifo.dmp").c_str(), 0600), 0);
  stdfs::create_symlink(dir / "elsewhere/real.bin", dir / "link.dmp");
  stdfs::create_symlink(dir / "elsewhere/none", dir / "dangling.dmp");
  stdfs::create_symlink(dir / "elsewhere/folder", dir / "folder.dmp");
  const auto found = crashreport::FindDumps(dir.path());
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, std::vector<std::string>{dir / "link.dmp"});
}

TEST(FindDumps, AFolderThatMayNotBeReadIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder whatever its permissions";
  testutil::ScopedTempDir dir;
  testutil::WriteFile(dir / "C [1/Game.dmp", "MDMP");
  ASSERT_EQ(::chmod((dir / "C [1").c_str(), 0300), 0);
  const auto found = crashreport::FindDumps(dir / "C [1");
  ::chmod((dir / "C [1").c_str(), 0700);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text, "open " + (dir / "C [1") + ": permission denied");
}

// The tool's run, as RunMinidumpDiag reports it, against the stand-in tool and programs that
// fail to start. The stand-in writes its report before it ends with STANDIN_EXIT.
class RunMinidumpDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STANDIN_LOG", (root_ / "tool.log").c_str(), 1);
    ::unsetenv("STANDIN_REPORT");
    ::unsetenv("STANDIN_EXIT");
  }
  void TearDown() override {
    for (const char* name : {"STANDIN_LOG", "STANDIN_REPORT", "STANDIN_EXIT"}) ::unsetenv(name);
  }

  std::string MakeProgram(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = root_ / name;
    testutil::WriteFile(path, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::vector<testutil::ToolCall> ToolCalls() {
    return testutil::ParseToolCalls(testutil::ReadFile(root_ / "tool.log"));
  }

  testutil::ScopedTempDir root_;
};

TEST_F(RunMinidumpDiagTest, Outcomes) {
  using Outcome = crashreport::DiagRun::Outcome;
  std::filesystem::create_directories(root_ / "folder");
  const std::string killer = MakeProgram("killer.sh", "#!/bin/sh\nkill -KILL $$\n", 0700);
  const std::string text = MakeProgram("text.exe", "not a program\n", 0700);
  const std::string plain = MakeProgram("plain.exe", "#!/bin/sh\nexit 0\n", 0600);
  const std::string missing = root_ / "Engine [x/missing.exe";
  struct Row {
    const char* name;
    std::string tool;
    const char* exit;
    Outcome outcome;
    std::string reason;
    bool called;  // the stand-in recorded its start
  } rows[] = {
      {"ends with 0", STANDIN_TOOL, "0", Outcome::ran, "", true},
      {"ends with 3", STANDIN_TOOL, "3", Outcome::failed, "exit status 3", true},
      {"ends with 255", STANDIN_TOOL, "255", Outcome::failed, "exit status 255", true},
      {"killed by a signal", killer, nullptr, Outcome::failed, "signal: killed", false},
      {"missing", missing, nullptr, Outcome::not_started,
       "exec: \"" + missing + "\": file does not exist", false},
      {"a folder", root_ / "folder", nullptr, Outcome::not_started,
       "exec: \"" + (root_ / "folder") + "\": permission denied", false},
      {"may not be run", plain, nullptr, Outcome::not_started,
       "exec: \"" + plain + "\": permission denied", false},
      {"not a program", text, nullptr, Outcome::not_started,
       "fork/exec " + text + ": exec format error", false},
  };
  crashreport::RunState run;
  run.buildVersion = "5";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::ScopedTempDir crash;
    const std::string dir = crash / "Game [Dev/Crash-9";
    testutil::WriteFile(dir + "/GAME.DMP", "MDMP");
    // A report left by an earlier run of the tool: read only after a run that went well.
    testutil::WriteFile(dir + "/Diagnostics.txt", "<CALLSTACK START>stale<CALLSTACK END>");
    std::filesystem::remove(root_ / "tool.log");
    if (row.exit) ::setenv("STANDIN_EXIT", row.exit, 1);
    testing::internal::CaptureStderr();
    const crashreport::DiagRun diag = crashreport::RunMinidumpDiag(dir, row.tool);
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("STANDIN_EXIT");

    EXPECT_EQ(diag.outcome, row.outcome);
    EXPECT_EQ(diag.reason, row.reason);
    EXPECT_EQ(diag.tool, row.tool);
    const auto calls = ToolCalls();
    ASSERT_EQ(calls.size(), row.called ? 1u : 0u);
    if (row.called) {
      EXPECT_EQ(calls[0].args, std::vector<std::string>{dir + "/GAME.DMP"});
    }
    const std::string callstack = crashreport::GetCrashInfo(run, dir, diag).Callstack;
    if (row.outcome == Outcome::ran) {
      // The stand-in's own report replaced the stale one.
      EXPECT_NE(callstack.find("Game!Actor::Tick()"), std::string::npos) << callstack;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(callstack, "");
      // The log names the tool by its path and says what became of it.
      const std::string said =
          row.outcome == Outcome::failed ? " failed: " : " could not be started: ";
      EXPECT_NE(err.find(" the diagnostics tool " + row.tool + said + row.reason +
                         "; the crash is filed and announced without its report\n"),
                std::string::npos)
          << err;
    }
  }
}

// A relative tool path is resolved against the working folder; the log shows the folder it
// meant.
TEST_F(RunMinidumpDiagTest, TheLogShowsARelativeToolAsAnAbsolutePath) {
  testutil::WriteFile(root_ / "C1/Game.dmp", "MDMP");
  testing::internal::CaptureStderr();
  const crashreport::DiagRun diag =
      crashreport::RunMinidumpDiag(root_ / "C1", "no-such-folder/Tool.exe");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(diag.outcome, crashreport::DiagRun::Outcome::not_started);
  EXPECT_EQ(diag.tool, "no-such-folder/Tool.exe");
  const std::string absolute =
      (std::filesystem::current_path() / "no-such-folder/Tool.exe").string();
  EXPECT_NE(err.find(" the diagnostics tool " + absolute +
                     " could not be started: exec: "
                     "\"no-such-folder/Tool.exe\": file does not exist;"),
            std::string::npos)
      << err;
}

// Without a single dump, or without a listing, the tool is not started and the log says why.
TEST_F(RunMinidumpDiagTest, NotRun) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // in the crash folder; none at all: the folder is missing
    std::string reason;              // after the crash folder's path, or before it
  } rows[] = {
      {"no dump", {"Game.log", "x.dmp/keep"}, "no dump file in DIR"},
      {"two dumps", {"a.dmp", "B.DMP"}, "2 dump files in DIR"},
      {"no folder", {}, "the crash folder cannot be listed: open DIR: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::ScopedTempDir crash;
    const std::string dir = crash / "Crash [*?\\";
    for (const std::string& file : row.files) testutil::WriteFile(dir + "/" + file, "x");
    std::string reason = row.reason;
    reason.replace(reason.find("DIR"), 3, dir);
    testing::internal::CaptureStderr();
    const crashreport::DiagRun diag = crashreport::RunMinidumpDiag(dir, STANDIN_TOOL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(diag.outcome, crashreport::DiagRun::Outcome::not_run);
    EXPECT_EQ(diag.reason, reason);
    EXPECT_FALSE(diag.Failed());
    EXPECT_NE(err.find(" " + reason + "; the diagnostics tool was not run\n"), std::string::npos)
        << err;
    EXPECT_TRUE(ToolCalls().empty());
  }
}

}  // namespace
