// End-to-end tests of the log file: every line the run logs goes to crashreport.log beside the
// outbox with its time in UTC and the run's id; the setting log_file moves it or turns it off;
// the file is renamed aside at 1 MB; and a log file that cannot be written never stops a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;

struct FileLine {
  std::string run_id;
  std::string message;
};

// The lines of a log file, each checked for its stamp: "2026-12-15T09:04:05.123Z <16 hex digits>
// <message>".
std::vector<FileLine> ReadLogFile(const std::string& path) {
  static const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ([0-9a-f]{16}) (.*)$)");
  std::vector<FileLine> lines;
  const std::string text = harness::ReadFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, kLine)) {
      lines.push_back({match[1], match[2]});
    } else {
      ADD_FAILURE() << "not a log file line: " << line;
    }
    start = end + 1;
  }
  return lines;
}

// The messages of the log lines on standard error, in order.
std::vector<std::string> StderrMessages(const std::string& err) {
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::smatch match;
    const std::string line = err.substr(start, end - start);
    if (std::regex_match(line, match, kLine)) messages.push_back(match[1]);
    start = end + 1;
  }
  return messages;
}

class LogFileTest : public ::testing::Test {
 protected:
  harness::EnvChanges Hook(const receiver::Server& hook) {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + "/services/T000/B000/log-file-tok"}};
  }
  receiver::Receivers receivers_;
};

TEST_F(LogFileTest, HoldsEachRunsLinesWithTimeAndRunId) {
  receiver::Server hook = receivers_.Start("ok");
  Workspace ws;
  const auto first = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Hook(hook));
  ASSERT_EQ(first.exit_code, 0) << testutil::Clip(first.err);
  // The second run files nothing (the copy exists) and stops without a webhook.
  const auto second = RunProgram(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=7"});
  ASSERT_EQ(second.exit_code, 2) << testutil::Clip(second.err);

  const std::vector<FileLine> lines = ReadLogFile(ws.log_file);
  ASSERT_FALSE(lines.empty()) << "no log file at " << ws.log_file;
  // Each run's lines are together, under one id, and the two ids differ.
  const std::string first_id = lines.front().run_id;
  std::vector<std::string> first_messages;
  std::vector<std::string> second_messages;
  for (const FileLine& line : lines) {
    (line.run_id == first_id ? first_messages : second_messages).push_back(line.message);
  }
  ASSERT_FALSE(second_messages.empty());
  EXPECT_NE(lines.back().run_id, first_id);
  EXPECT_EQ(lines.size(), first_messages.size() + second_messages.size());

  // A run's first line shows its command line; then come the lines it logged on standard error,
  // in the same order; a fatal stop ends with its panic line.
  // (the program's own path is left out: under Wine it is the Windows form of its path)
  const std::string& started = first_messages.front();
  EXPECT_EQ(started.rfind("crash run: ", 0), 0u) << started;
  EXPECT_TRUE(started.ends_with(" " + ProgramPath(ws.crash_dir))) << started;
  std::vector<std::string> want = StderrMessages(first.err);
  ASSERT_FALSE(want.empty()) << first.err;
  EXPECT_EQ(std::vector<std::string>(first_messages.begin() + 1, first_messages.end()), want);
  EXPECT_NE(std::find(want.begin(), want.end(),
                      "filed the crash folder at " + ProgramPath(ws.repository + "/jdoe/C1")),
            want.end())
      << first.err;

  EXPECT_TRUE(
      second_messages.front().ends_with(" " + ProgramPath(ws.crash_dir) + " -BuildVersion=7"))
      << second_messages.front();
  second_messages.erase(second_messages.begin());
  want = StderrMessages(second.err);
  want.push_back(
      "panic: no webhook URL configured: set default_webhook_url in crashreport.ini"
      " or CRASHREPORT_DEFAULT_WEBHOOK_URL");
  EXPECT_EQ(second_messages, want);
}

TEST_F(LogFileTest, TheSettingMovesItOrTurnsItOff) {
  Workspace ws;
  const std::string elsewhere = ws.root / "logs/day/crashreport.log";  // folders made by the run
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                           {{"CRASHREPORT_LOG_FILE", ProgramPath(elsewhere)}});
  EXPECT_EQ(result.exit_code, 2) << testutil::Clip(result.err);
  const std::size_t lines = ReadLogFile(elsewhere).size();
  EXPECT_EQ(lines, StderrMessages(result.err).size() + 2) << "the command line and the panic";
  EXPECT_FALSE(harness::Exists(ws.log_file));

  // Empty: no log file anywhere in the workspace.
  result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, {{"CRASHREPORT_LOG_FILE", ""}});
  EXPECT_EQ(result.exit_code, 2) << testutil::Clip(result.err);
  EXPECT_FALSE(harness::Exists(ws.log_file));
  EXPECT_FALSE(harness::Exists(ws.state));
  EXPECT_EQ(ReadLogFile(elsewhere).size(), lines);
}

TEST_F(LogFileTest, WithTheOutboxOffItStaysInTheStateFolder) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "the Windows program's state folder is LOCALAPPDATA of the Wine prefix";
  }
  Workspace ws;
  const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, {{"CRASHREPORT_OUTBOX_DIR", ""}});
  EXPECT_EQ(result.exit_code, 2) << testutil::Clip(result.err);
  EXPECT_FALSE(harness::Exists(ws.log_file));
  EXPECT_FALSE(ReadLogFile(ws.state + "/crashreport/crashreport.log").empty());
}

TEST_F(LogFileTest, IsRenamedAsideAtOneMegabyte) {
  receiver::Server hook = receivers_.Start("ok");
  Workspace ws;
  // An earlier file 10 bytes short of the bound: the run's first line takes it past.
  const std::string older(1024 * 1024 - 10, 'o');
  harness::WriteFile(ws.log_file, older);
  harness::WriteFile(ws.log_file + ".1", "the oldest lines\n");
  const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, Hook(hook));
  ASSERT_EQ(result.exit_code, 0) << testutil::Clip(result.err);

  const std::string aside = harness::ReadFile(ws.log_file + ".1");
  ASSERT_EQ(aside.rfind(older, 0), 0u) << "the full file was not renamed aside";
  EXPECT_EQ(aside.find('\n'), aside.size() - 1) << "more than the run's first line came after";
  EXPECT_NE(aside.find(" crash run: "), std::string::npos);
  const std::vector<FileLine> lines = ReadLogFile(ws.log_file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size(), StderrMessages(result.err).size());
  EXPECT_EQ(lines.back().message, StderrMessages(result.err).back());
}

struct Unwritable {
  const char* name;
  const char* setting;  // the log file, relative to the workspace root
  const char* blocker;  // a file made there before the run
};

TEST_F(LogFileTest, OneThatCannotBeWrittenIsSaidOnceAndTheRunGoesOn) {
  const Unwritable cases[] = {
      {"a folder where the file should be", "logs", "logs/keep"},
      {"a file where its folder should be", "blocker/crashreport.log", "blocker"},
  };
  for (const Unwritable& c : cases) {
    SCOPED_TRACE(c.name);
    receiver::Server hook = receivers_.Start("ok");
    Workspace ws;
    harness::WriteFile(ws.root / c.blocker, "in the way\n");
    harness::EnvChanges env = Hook(hook);
    env.push_back({"CRASHREPORT_LOG_FILE", ProgramPath(ws.root / c.setting)});
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, env);
    EXPECT_EQ(result.exit_code, 0) << testutil::Clip(result.err);
    EXPECT_TRUE(harness::Exists(ws.repository + "/jdoe/C1")) << testutil::Clip(result.err);
    EXPECT_EQ(receiver::ReadRecords(hook.record).size(), 1u);
    std::size_t said = 0;
    for (const std::string& message : StderrMessages(result.err)) {
      if (message.rfind("cannot write the log file, going on without it: ", 0) == 0) ++said;
    }
    EXPECT_EQ(said, 1u) << result.err;
  }
}

// The log file is opened without waiting: a FIFO in its place (with no reader, or with one) is not
// used, said once, and the run goes on; a device such as /dev/null takes the lines silently.
TEST_F(LogFileTest, OneThatIsNoRegularFileNeverHoldsTheRun) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "FIFOs and /dev/null are POSIX's";
  struct Case {
    const char* name;
    bool fifo;    // a FIFO at the log file's path, else /dev/null as the log file
    bool reader;  // a reader holds the FIFO open during the run
  } cases[] = {
      {"a FIFO without a reader", true, false},
      {"a FIFO with a reader", true, true},
      {"/dev/null", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver::Server hook = receivers_.Start("ok");
    Workspace ws;
    std::string log = "/dev/null";
    int reader = -1;
    if (c.fifo) {
      log = ws.log_file;
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
      if (c.reader) reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    }
    harness::EnvChanges env = Hook(hook);
    env.push_back({"CRASHREPORT_LOG_FILE", log});
    const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, env, std::chrono::seconds(30));
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(result.exit_code, 0) << testutil::Clip(result.err);
    EXPECT_TRUE(harness::Exists(ws.repository + "/jdoe/C1")) << testutil::Clip(result.err);
    EXPECT_EQ(receiver::ReadRecords(hook.record).size(), 1u);
    std::size_t said = 0;
    for (const std::string& message : StderrMessages(result.err)) {
      if (message ==
          "cannot write the log file, going on without it: open " + log + ": not a regular file") {
        ++said;
      }
    }
    EXPECT_EQ(said, c.fifo ? 1u : 0u) << result.err;
    if (!c.fifo) {
      EXPECT_EQ(result.err.find("cannot write the log file"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
