// End-to-end fault tests of the built program on its input side: the repository share, the
// diagnostics tool, hostile crash folders and a hostile environment.
//
// Every run posts to the webhook stand-in (tests/support/webhook_server.py) on loopback, so the
// outcome of each fault is exact: the exit status, what is filed, what is logged on standard
// error and what message is posted.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "open_hold.h"
#include "param_name.h"
#include "receiver.h"
#include "tmpfs_mount.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
using harness::ProgramPath;
using harness::Workspace;
using nlohmann::json;
using testutil::HasLogLine;
using testutil::kUsage;
using testutil::TmpfsMount;
using testutil::Tree;

constexpr const char* kDefaultPath = "/services/T0FAULTS/B0FAULTS/default-faults-input";
constexpr const char* kAutomationPath = "/services/T0FAULTS/B0FAULTS/automation-faults-input";

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The link to the copy of a crash filed at `host_path`, as the program writes it.
std::string LinkTo(const std::string& host_path) { return harness::LinkTo(host_path); }

// The link target inside the message text "... copy <LINK|this link> ...".
std::string LinkIn(const json& body) {
  const std::string text = body.at("text");
  const auto start = text.find(" copy <");
  const auto end = text.find("|this link>");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return text.substr(start + 7, end - start - 7);
}

// The call stack inside the message text "... Callstack ```CALLSTACK```"; "" for a message that
// says "No call stack was found." instead.
std::string CallstackIn(const json& body) {
  const std::string text = body.at("text");
  if (text.ends_with("paste in browser. No call stack was found.")) return "";
  const auto start = text.find("Callstack ```");
  if (start == std::string::npos || text.size() < start + 16) return "<no call stack>";
  return text.substr(start + 13, text.size() - start - 16);
}

class FaultsInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = servers_.Start();
    ASSERT_FALSE(server_.port.empty());
    base_ = server_.base;
    record_ = server_.record;
  }

  // Runs the program against the webhook stand-in.
  harness::ProcessResult Run(const Workspace& ws, const std::vector<std::string>& args,
                             harness::EnvChanges env = {},
                             std::chrono::seconds timeout = std::chrono::seconds(60)) {
    env.insert(env.begin(), {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", base_ + kDefaultPath},
                             {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", base_ + kAutomationPath}});
    return harness::RunProgram(ws, args, env, timeout);
  }

  // Every request the webhook stand-in received so far.
  std::vector<json> Records() const { return receiver::ReadRecords(record_); }

  // The body of the last message posted, decoded; fails the test when there is none.
  json LastBody() const {
    const std::vector<json> records = Records();
    if (records.empty()) {
      ADD_FAILURE() << "no message was posted";
      return json::object({{"text", ""}});
    }
    return json::parse(records.back().at("body").get<std::string>());
  }

  receiver::Receivers servers_;
  receiver::Server server_;
  std::string record_;
  std::string base_;
};

// ---- The share ----

// Roots that are not there, or cannot be written to. The run never makes the root or its
// parents: a root that is missing or is not a folder is a cause that may pass (a share not
// mounted), and the filing waits in the outbox. A user folder that is not a folder is refused
// for good: nothing is filed through it, and the message says so. As root, permission bits do
// not stop a write, so something in the way stands for an unwritable share here; a read-only
// file system follows in its own test.
TEST_F(FaultsInputTest, ShareRootThatCannotBeMadeOrWrittenFilesNothingAndStillPosts) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "the error texts asserted are POSIX's";
  struct Case {
    const char* name;
    std::string root;     // relative to the workspace root
    std::string blocker;  // a file put in the way, relative to the workspace root
    std::string said;     // the log line, with <root> for the root and <ws> for the workspace
    bool kept;            // whether the filing waits for a later run
  };
  const Case cases[] = {
      {"a file where a parent of the root must be", "share/CrashReportRepository", "share",
       "repository root <root> does not exist; the filing is kept", true},
      {"a file where the root must be", "CrashReportRepository", "CrashReportRepository",
       "repository root <root> is not a folder; the filing is kept", true},
      {"a file where the user folder must be", "CrashReportRepository",
       "CrashReportRepository/jdoe",
       "copy to <root>/jdoe/C1 failed: the user folder <ws>/CrashReportRepository/jdoe is not a "
       "folder",
       false},
  };
  const auto fill = [](std::string text, const std::string& root, const std::string& ws_root) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<root>", root},
                                      std::pair<std::string, std::string>{"<ws>", ws_root}}) {
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    harness::WriteFile(ws.root / c.blocker, "in the way");
    const std::string root = ws.root / c.root;
    const std::string dest = root + "/jdoe/C1";

    const auto result = Run(ws, {ws.crash_dir},
                            {{"CRASHREPORT_REPOSITORY_ROOT", root}, {"STANDIN_REPORT", "none"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(HasLogLine(result.err, fill(c.said, root, ws.root.path()))) << result.err;
    EXPECT_LE(Count(result.err, "copy to "), 1u) << result.err;
    EXPECT_EQ(HasLogLine(result.err, "filing kept in the outbox; a later run will retry it"),
              c.kept)
        << result.err;
    // Nothing was filed: the thing in the way is all there is.
    EXPECT_EQ(harness::ReadFile(ws.root / c.blocker), "in the way");
    EXPECT_FALSE(harness::Exists(dest));
    // The message names where the copy should be, and why it is not there.
    ASSERT_EQ(Records().size(), ++posted);
    EXPECT_EQ(LinkIn(LastBody()), LinkTo(dest));
    const std::string text = LastBody().at("text");
    EXPECT_NE(text.find(c.kept ? "Not filed yet: " : "Not filed: "), std::string::npos) << text;
  }
}

TEST_F(FaultsInputTest, ShareOnAReadOnlyFileSystemFilesNothingAndStillPosts) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  harness::MakeDirs(ws.repository);
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "needs a read-only tmpfs of its own: the program runs under Wine";
  }
  TmpfsMount share(ws.repository, MS_RDONLY, "size=1m");
  if (!share.mounted()) GTEST_SKIP() << "needs a read-only tmpfs of its own: " << share.error();
  const std::string dest = ws.repository + "/jdoe/C1";

  const auto result = Run(ws, {ws.crash_dir}, {{"STANDIN_REPORT", "none"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "copy to " + dest + " failed: mkdir " + ws.repository +
                                         "/jdoe: read-only file system"))
      << result.err;
  EXPECT_EQ(Count(result.err, "copy to "), 1u) << result.err;
  EXPECT_EQ(Tree(ws.repository), std::vector<std::string>{});
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(LinkIn(LastBody()), LinkTo(dest));
}

TEST_F(FaultsInputTest, ShareFileThatVanishesHalfwayThroughTheCopy) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "fanotify holds a Linux process only";
  Workspace ws;
  // Copied in byte order: a.log, b.log, c.log, d.log.
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) {
    harness::WriteFile(ws.crash_dir + "/" + name, std::string("contents of ") + name);
  }
  // Removed while the program is held at its opening of a.log: after its listing of the folder.
  const std::string doomed = ws.crash_dir + "/c.log";
  testutil::OnFirstOpen vanish(ws.crash_dir + "/a.log",
                               [&] { return ::unlink(doomed.c_str()) == 0; });
  if (!vanish.error().empty()) {
    GTEST_SKIP() << "needs fanotify permission events (root, CAP_SYS_ADMIN): " << vanish.error();
  }
  const std::string dest = ws.repository + "/jdoe/C1";

  const auto result = Run(ws, {ws.crash_dir}, {{"STANDIN_REPORT", "none"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_TRUE(vanish.acted());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "copy to " + dest + " failed: open " + ws.crash_dir +
                                         "/c.log: no such file or directory"))
      << result.err;
  EXPECT_EQ(Count(result.err, "copy to "), 1u) << result.err;
  // The copy stopped there, and what it had made went with its staging folder. The crash folder
  // is still there, so a later run tries again.
  EXPECT_FALSE(harness::Exists(dest));
  EXPECT_TRUE(fs::is_empty(ws.repository + "/jdoe"));
  EXPECT_TRUE(HasLogLine(result.err, "filing kept in the outbox; a later run will retry it"))
      << result.err;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(LinkIn(LastBody()), LinkTo(dest));
}

TEST_F(FaultsInputTest, ShareDiskFullStopsTheCopyAndStillPosts) {
  Workspace ws;
  harness::MakeDirs(ws.repository);
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "needs a 1 MiB tmpfs of its own: the program runs under Wine";
  }
  TmpfsMount share(ws.repository, 0, "size=1m");
  if (!share.mounted()) GTEST_SKIP() << "needs a 1 MiB tmpfs of its own: " << share.error();
  // Copied in byte order: a small log, 4 MiB that cannot fit, another small log.
  harness::WriteFile(ws.crash_dir + "/a.log", "first\n");
  harness::WriteFile(ws.crash_dir + "/big.bin", std::string(4 << 20, 'x'));
  harness::WriteFile(ws.crash_dir + "/z.log", "last\n");
  const std::string dest = ws.repository + "/jdoe/C1";

  const auto result = Run(ws, {ws.crash_dir}, {{"STANDIN_REPORT", "none"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Between file systems the kernel's copy is refused, and the copy falls back to writing.
  const std::vector<std::string> lines = testutil::UnstampedLines(result.err);
  const std::regex failed("copy to " + testutil::RegexEscape(dest) + " failed: write " +
                          testutil::RegexEscape(ws.repository) +
                          "/jdoe/\\.partial-[0-9a-f]{16}/big\\.bin: no space left on device");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return std::regex_match(line, failed); }),
            1)
      << result.err;
  EXPECT_EQ(Count(result.err, "copy to "), 1u) << result.err;
  // Nothing half-filed is left: not under the crash's name, not in staging; the share has its
  // space back, and the filing waits in the outbox for a later run.
  EXPECT_FALSE(harness::Exists(dest));
  EXPECT_TRUE(fs::is_empty(ws.repository + "/jdoe"));
  EXPECT_TRUE(HasLogLine(result.err, "filing kept in the outbox; a later run will retry it"))
      << result.err;
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(LinkIn(LastBody()), LinkTo(dest));
}

// ---- The diagnostics tool ----

TEST_F(FaultsInputTest, ToolWritesAOneGigabyteReport) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      Run(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=1"},
          {{"STANDIN_REPORT_BYTES", std::to_string(kSize)}}, std::chrono::seconds(900));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(fs::file_size(ws.crash_dir + "/Diagnostics.txt"), kSize);

  // The section at the very end of the report is found.
  const std::string callstack =
      "\nGame!LargeReport::Crash() [C:\\\\Src\\\\Game\\\\Large.cpp:1]\n"
      "Game!World::Tick() [C:\\\\Src\\\\Game\\\\World.cpp:7]\n";
  EXPECT_NE(result.out.find("]\nWe got flags buildVersion: 1 isAutomationTest: false\n{" +
                            callstack + " 1}\n&{200 OK"),
            std::string::npos)
      << result.out.substr(0, 2000);
  EXPECT_EQ(CallstackIn(LastBody()),
            "\nGame!LargeReport::Crash() [C:\\Src\\Game\\Large.cpp:1]\n"
            "Game!World::Tick() [C:\\Src\\Game\\World.cpp:7]\n");
  // The report is part of the crash folder, and is filed whole.
  EXPECT_EQ(fs::file_size(ws.repository + "/jdoe/C1/Diagnostics.txt"), kSize);

  // Memory stays small whatever the report's size: the program's peak resident set (or its
  // tool's, the larger), as the system reported it when the run was reaped. Under Wine the
  // program runs in the process started, so the figure is the program's with Wine's own share.
  // Measured at about 45 MiB, natively in the sanitizer build and under Wine.
  std::cout << "[ info     ] 1 GiB report: run took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, peak resident set " << result.peak_rss_kib / 1024 << " MiB\n";
  constexpr long kLimitKib = 256 * 1024;
  ASSERT_GT(result.peak_rss_kib, 0);
  EXPECT_LT(result.peak_rss_kib, kLimitKib);
}

// The crash summary on standard output and the call stack in the message, from the report's
// section: backslashes doubled in the summary only, at most ten lines, empty without a complete
// section.
TEST_F(FaultsInputTest, ReportGivesTheSummaryAndTheMessagesCallstack) {
  std::string frames;
  for (int i = 1; i <= 25; ++i) frames += "frame " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string report;
    std::string summary;    // the line after the option echo
    std::string callstack;  // in the message, JSON-decoded
  };
  const Case cases[] = {
      {"ten-line limit, start marker ends its line",
       "head\n<CALLSTACK START>\n" + frames + "<CALLSTACK END>\n",
       "{\nframe 1\nframe 2\nframe 3\nframe 4\nframe 5\nframe 6\nframe 7\nframe 8\nframe 9 7}\n",
       "\nframe 1\nframe 2\nframe 3\nframe 4\nframe 5\nframe 6\nframe 7\nframe 8\nframe 9"},
      {"backslashes doubled", "<CALLSTACK START>C:\\Src\\Game.cpp<CALLSTACK END>",
       "{C:\\\\Src\\\\Game.cpp 7}\n", "C:\\Src\\Game.cpp"},
      {"two sections", "<CALLSTACK START>a<CALLSTACK END>b<CALLSTACK START>c<CALLSTACK END>",
       "{a<CALLSTACK END>b<CALLSTACK START>c 7}\n",
       "a&lt;CALLSTACK END&gt;b&lt;CALLSTACK START&gt;c"},
      {"carriage returns stay", "<CALLSTACK START>\r\nx\r\n<CALLSTACK END>", "{\r\nx\r\n 7}\n",
       "\r\nx\r\n"},
      // Without a complete section the call stack is empty; the build version still counts.
      {"no end marker", "head\n<CALLSTACK START>\nframe 1\nframe 2\n", "{ 7}\n", ""},
      {"no end marker after frames on the marker's line", "<CALLSTACK START>a\nb\n", "{ 7}\n", ""},
      {"end marker before the start marker", "<CALLSTACK END>\nframe\n<CALLSTACK START>\n",
       "{ 7}\n", ""},
      {"only markers", "<CALLSTACK START><CALLSTACK END>", "{ 7}\n", ""},
      // A call stack of a line feed alone is none, for the message.
      {"only markers, each on its line", "<CALLSTACK START>\n<CALLSTACK END>\n", "{\n 7}\n", ""},
      {"empty report", "", "{ 7}\n", ""},
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
    const std::string report = ws.root / "report.txt";
    harness::WriteFile(report, c.report);
    const auto result = Run(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=7"},
                            {{"STANDIN_REPORT", ProgramPath(report)}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("isAutomationTest: false\n" + c.summary + "&{200 OK"),
              std::string::npos)
        << result.out;
    ASSERT_EQ(Records().size(), ++posted);
    const json body = LastBody();
    EXPECT_EQ(CallstackIn(body), c.callstack);
    // A report was there, so the build version is reported.
    const auto& fields = body.at("attachments").at(0).at("fields");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2].at("value"), "7");
  }
}

TEST_F(FaultsInputTest, ReportWithInvalidUtf8IsPassedThroughAndPostedAsValidJson) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  const std::string section =
      "\nbad \xff\xfe bytes\nhalf \xe2\x82\nlead \xc3(\nC:\\Src\\\xe9t\xe9.cpp\n";
  const std::string report_text = "<CALLSTACK START>" + section + "<CALLSTACK END>\n";
  const std::string report = ws.root / "report.txt";
  harness::WriteFile(report, report_text);

  const auto result = Run(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=7"},
                          {{"STANDIN_REPORT", ProgramPath(report)}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The summary passes the bytes through as they are (backslashes doubled).
  EXPECT_NE(result.out.find("isAutomationTest: false\n{\nbad \xff\xfe bytes\nhalf \xe2\x82\n"
                            "lead \xc3(\nC:\\\\Src\\\\\xe9t\xe9.cpp\n 7}\n"),
            std::string::npos)
      << result.out;

  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string body_text = records[0].at("body");
  // The stand-in decodes the body with replacement: as many bytes as were posted means that
  // nothing needed replacing there, so the program posted well-formed UTF-8.
  EXPECT_EQ(body_text.size(), records[0].at("body_length").get<std::size_t>());
  const json body = json::parse(body_text);  // throws on anything but well-formed JSON
  // Each ill-formed sequence became one U+FFFD.
  EXPECT_EQ(CallstackIn(body),
            "\nbad \xEF\xBF\xBD\xEF\xBF\xBD bytes\nhalf \xEF\xBF\xBD\nlead \xEF\xBF\xBD(\n"
            "C:\\Src\\\xEF\xBF\xBDt\xEF\xBF\xBD.cpp\n");
  // The filed report keeps its bytes.
  EXPECT_EQ(harness::ReadFile(ws.repository + "/jdoe/C1/Diagnostics.txt"), report_text);
}

// The run waits for the diagnostics tool with no time limit: a tool that takes its time delays
// the message by as much, and a tool that never ends keeps the client waiting for ever. That is
// by design (the report is needed for the message); a hang is not simulated here, since the
// test would hang with it.
TEST_F(FaultsInputTest, SlowToolIsWaitedForBeforeAnythingIsFiledOrPosted) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  constexpr auto kToolTime = std::chrono::milliseconds(3000);
  // File times come from a clock that advances in ticks of a few milliseconds.
  constexpr auto kFileClockTick = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  const auto result = Run(ws, {ProgramPath(ws.crash_dir)},
                          {{"STANDIN_SLEEP_MS", std::to_string(kToolTime.count())}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(harness::ReadToolCalls(ws).size(), 1u);
  EXPECT_GE(took, kToolTime);
  ASSERT_EQ(Records().size(), 1u);
  // The stand-in writes its report, then sleeps: the copy and the message were made after the
  // tool had ended.
  const auto reported = fs::last_write_time(ws.crash_dir + "/Diagnostics.txt");
  const auto filed = fs::last_write_time(ws.repository + "/jdoe/C1/Diagnostics.txt");
  const auto posted = fs::last_write_time(record_);
  EXPECT_GE(filed - reported, kToolTime - kFileClockTick);
  EXPECT_GE(posted - reported, kToolTime - kFileClockTick);
  EXPECT_NE(CallstackIn(LastBody()).find("Game!Actor::Tick()"), std::string::npos);
}

// ---- Hostile crash folders ----

struct HostileName {
  const char* name;       // what is hostile about it
  std::string folder;     // the crash folder's name, and the stem of the files in it
  std::string link_name;  // how the name reads in the posted link, JSON-decoded
  // Why the name cannot be given to the Windows program; nullptr when it can.
  const char* not_on_windows = nullptr;
};

std::ostream& operator<<(std::ostream& out, const HostileName& c) { return out << c.name; }

constexpr const char* kNotAWindowsName =
    "Windows file names cannot end in a blank or hold a double quote";

const HostileName kHostileNames[] = {
    {"blanks", "Crash  Folder 1", "Crash  Folder 1"},
    {"a trailing blank", "Crash Folder ", "Crash Folder ", kNotAWindowsName},
    {"double quotes", "Crash \"quoted\"", "Crash \"quoted\"", kNotAWindowsName},
    {"percent signs", "100%done %PATH% %s", "100%done %PATH% %s"},
    {"semicolons", "a;b; rm -rf x", "a;b; rm -rf x"},
    {"non-ASCII letters", "Äpfel-Крах-事故-🎮", "Äpfel-Крах-事故-🎮"},
    {"invalid UTF-8", "bad\xff\xfe-\xc3(", "bad\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD(",
     "Windows file names are UTF-16, which holds no invalid UTF-8"},
};

class HostileNames : public FaultsInputTest, public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileNames, ReachTheToolTheCopyAndTheLinkUnchanged) {
  const HostileName& c = GetParam();
  if (c.not_on_windows != nullptr && harness::ProgramIsWindows()) {
    GTEST_SKIP() << c.not_on_windows;
  }
  Workspace ws;
  const std::string crash = ws.root / ("Crashes/" + c.folder);
  harness::WriteFile(crash + "/" + c.folder + ".dmp", "MDMP");
  harness::WriteFile(crash + "/" + c.folder + ".log", "log of " + c.folder);
  harness::WriteFile(crash + "/" + c.folder + "/" + c.folder + ".txt", "text of " + c.folder);

  const auto result = Run(ws, {ProgramPath(crash)});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The tool got exactly one argument: the dump's path.
  const auto calls = harness::ReadToolCalls(ws);
  ASSERT_EQ(calls.size(), 1u) << result.err;
  EXPECT_EQ(calls[0].args, std::vector<std::string>{ProgramPath(crash + "/" + c.folder + ".dmp")});
  // The copy holds the files under the same names, without the dump.
  const std::string dest = ws.repository + "/jdoe/" + c.folder;
  std::vector<std::string> expected = {
      "Diagnostics.txt=" + harness::ReadFile(crash + "/Diagnostics.txt"),
      c.folder + "/",
      c.folder + "/" + c.folder + ".txt=text of " + c.folder,
      c.folder + ".log=log of " + c.folder,
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tree(dest), expected) << result.err;
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  // The link names the folder.
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(LinkIn(LastBody()), LinkTo(ws.repository + "/jdoe/" + c.link_name));
}

INSTANTIATE_TEST_SUITE_P(Each, HostileNames, ::testing::ValuesIn(kHostileNames),
                         testutil::RowName());

TEST_F(FaultsInputTest, TreeTwoHundredFoldersDeepIsCopiedWhole) {
  Workspace ws;
  std::string relative;
  for (int level = 0; level < 200; ++level) relative += "d" + std::to_string(level) + "/";
  harness::WriteFile(ws.crash_dir + "/" + relative + "leaf.log", "at the bottom");
  harness::WriteFile(ws.crash_dir + "/top.log", "at the top");

  const auto result = Run(ws, {ProgramPath(ws.crash_dir)}, {{"STANDIN_REPORT", "none"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  const std::string dest = ws.repository + "/jdoe/C1";
  EXPECT_EQ(Tree(dest), Tree(ws.crash_dir));
  EXPECT_EQ(harness::ReadFile(dest + "/" + relative + "leaf.log"), "at the bottom");
  EXPECT_EQ(Records().size(), 1u);
}

// 20,000 files, each flushed to stable storage by the copy. Measured here in the sanitizer build:
// the run takes 14 to 50 s (84 s once, with other builds busy on the machine), under the minute
// that would call for fewer files, so the full count stays. Removing the flushed copy afterwards
// adds some 15 s. The run's time is printed.
TEST_F(FaultsInputTest, TwentyThousandFilesAreCopied) {
  constexpr int kFiles = 20000;
  Workspace ws;
  const auto name = [](int i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(5 - digits.size(), '0') + digits + ".log";
  };
  for (int i = 0; i < kFiles; ++i) {
    harness::WriteFile(ws.crash_dir + "/" + name(i), std::to_string(i));
  }

  const auto start = std::chrono::steady_clock::now();
  const auto result =
      Run(ws, {ProgramPath(ws.crash_dir)}, {{"STANDIN_REPORT", "none"}}, std::chrono::seconds(600));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  const std::string dest = ws.repository + "/jdoe/C1";
  int found = 0;
  for (const auto& entry : fs::directory_iterator(dest)) {
    (void)entry;
    ++found;
  }
  EXPECT_EQ(found, kFiles);
  int wrong = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (harness::ReadFile(dest + "/" + name(i)) != std::to_string(i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Records().size(), 1u);
  std::cout << "[ info     ] " << kFiles << " files filed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(FaultsInputTest, SymbolicLinkLoopsAreSkipped) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  harness::WriteFile(ws.crash_dir + "/Logs/Launch.log", "the launcher's log\n");
  fs::create_symlink("b", ws.crash_dir + "/a");
  fs::create_symlink("a", ws.crash_dir + "/b");
  fs::create_directory_symlink(".", ws.crash_dir + "/self");
  fs::create_directory_symlink(ws.crash_dir, ws.crash_dir + "/Logs/crash");
  fs::create_directory_symlink("..", ws.crash_dir + "/Logs/up");
  // A report that is a link to itself cannot be read: an empty call stack.
  fs::create_symlink("Diagnostics.txt", ws.crash_dir + "/Diagnostics.txt");

  const auto result = Run(ws, {ProgramPath(ws.crash_dir)}, {}, std::chrono::seconds(30));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\n{ 0}\n"), std::string::npos) << result.out;
  EXPECT_EQ(Tree(ws.repository + "/jdoe/C1"),
            (std::vector<std::string>{"Game.log=the game's log\n", "Logs/",
                                      "Logs/Launch.log=the launcher's log\n"}));
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(FaultsInputTest, FifosAreSkipped) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "no FIFOs on Windows";
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  harness::WriteFile(ws.crash_dir + "/Logs/Launch.log", "the launcher's log\n");
  for (const char* fifo : {"/pipe.log", "/Logs/pipe", "/Diagnostics.txt"}) {
    ASSERT_EQ(::mkfifo((ws.crash_dir + fifo).c_str(), 0644), 0) << fifo;
  }

  const auto result = Run(ws, {ws.crash_dir}, {}, std::chrono::seconds(30));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A report that is a FIFO with no writer reads as empty.
  EXPECT_NE(result.out.find("\n{ 0}\n"), std::string::npos) << result.out;
  EXPECT_EQ(Tree(ws.repository + "/jdoe/C1"),
            (std::vector<std::string>{"Game.log=the game's log\n", "Logs/",
                                      "Logs/Launch.log=the launcher's log\n"}));
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  EXPECT_EQ(Records().size(), 1u);
}

// ---- Hostile environment ----

// A file name has at most 255 bytes, a path 4095: a longer user name cannot be a folder. The copy
// fails at its first look at the destination, nothing is filed, and the message still goes out
// with the whole name. The repository root exists, as a share does.
TEST_F(FaultsInputTest, UserNameLongerThanAFileNameCannotBeFiled) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "the error texts asserted are POSIX's";
  const std::size_t lengths[] = {255, 256, 10000};
  std::size_t posted = 0;
  for (const std::size_t length : lengths) {
    SCOPED_TRACE("USERNAME of " + std::to_string(length) + " bytes");
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    harness::MakeDirs(ws.repository);
    const std::string user(length, 'u');
    const std::string dest = ws.repository + "/" + user + "/C1";

    const auto result = Run(ws, {ws.crash_dir}, {{"USERNAME", user}, {"STANDIN_REPORT", "none"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 1000);
    if (length <= 255) {
      EXPECT_EQ(Tree(ws.repository),
                (std::vector<std::string>{user + "/", user + "/C1/",
                                          user + "/C1/Game.log=the game's log\n"}));
      EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
    } else {
      EXPECT_TRUE(HasLogLine(result.err,
                             "copy to " + dest + " failed: lstat " + dest + ": file name too long"))
          << result.err.substr(0, 1000);
      EXPECT_EQ(Count(result.err, "copy to "), 1u);
      EXPECT_EQ(Tree(ws.repository), std::vector<std::string>{});
    }
    ASSERT_EQ(Records().size(), ++posted);
    const json body = LastBody();
    EXPECT_EQ(LinkIn(body), LinkTo(dest));
    EXPECT_EQ(body.at("attachments").at(0).at("fields").at(0).at("value"), user);
  }
}

TEST_F(FaultsInputTest, UserNameWithSeparatorsOrDotsIsFiledOneLevelBelowTheRoot) {
  if (harness::ProgramIsWindows()) {
    GTEST_SKIP() << "Wine builds its user profile folder from the user name, so names like these "
                    "cannot reach a program under Wine; the unit tests cover them in both styles";
  }
  struct Case {
    std::string user;
    std::string folder;  // the user folder made under the repository
  };
  const Case cases[] = {
      {"../../escape", ".._.._escape"},
      {"../../elsewhere", ".._.._elsewhere"},
      {"..\\..\\elsewhere", ".._.._elsewhere"},
      {"/etc", "_etc"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {"a/../../b", "a_.._.._b"},
      {"x\\..\\..\\y", "x_.._.._y"},
      {"jdoe/", "jdoe_"},
      {"C:x", "C_x"},
      {"C:\\Users", "C__Users"},
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Workspace ws;
    // A crash folder as the application leaves it: a dump, a log and a folder of logs.
    harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP dump bytes");
    harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
    harness::WriteFile(ws.crash_dir + "/Logs/Launch.log", "the launcher's log\n");
    const auto result =
        Run(ws, {ProgramPath(ws.crash_dir)}, {{"USERNAME", c.user}, {"STANDIN_REPORT", "none"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Tree(ws.repository), (std::vector<std::string>{
                                       c.folder + "/",
                                       c.folder + "/C1/",
                                       c.folder + "/C1/Game.log=the game's log\n",
                                       c.folder + "/C1/Logs/",
                                       c.folder + "/C1/Logs/Launch.log=the launcher's log\n",
                                   }))
        << result.err;
    // Nothing landed beside the repository.
    for (const char* outside : {"C1", "escape", "elsewhere", "b", "y", "etc"}) {
      EXPECT_FALSE(harness::Exists(ws.root / outside)) << outside;
    }
    ASSERT_EQ(Records().size(), ++posted);
    const json body = LastBody();
    EXPECT_EQ(LinkIn(body), LinkTo(ws.repository + "/" + c.folder + "/C1"));
    // The message names the user as the environment does.
    EXPECT_EQ(body.at("attachments").at(0).at("fields").at(0).at("value"), c.user);
  }
}

TEST_F(FaultsInputTest, EveryMalformedOptionIsReportedAndTheRunGoesOn) {
  struct Case {
    std::vector<std::string> options;
    std::string error;  // the line before the usage listing; none for -h
  };
  const Case cases[] = {
      {{"-BuildVersion=3", "-BuildVersion"}, "flag needs an argument: -BuildVersion\n"},
      {{"-Unattended=maybe", "-BuildVersion=3"},
       "invalid boolean value \"maybe\" for -Unattended: parse error\n"},
      {{"---x", "-BuildVersion=3"}, "bad flag syntax: ---x\n"},
      {{"-=x", "-BuildVersion=3"}, "bad flag syntax: -=x\n"},
      {{"-NullRHI", "-BuildVersion=3"}, "flag provided but not defined: -NullRHI\n"},
      {{"-h", "-BuildVersion=3"}, ""},
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    Workspace ws;
    std::vector<std::string> args = {ProgramPath(ws.crash_dir)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = Run(ws, args);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The error line and the usage listing open standard error, before the log line.
    EXPECT_EQ(result.err.rfind(c.error + kUsage, 0), 0u) << result.err;
    EXPECT_EQ(Count(result.err, "Usage of flags:"), 1u) << result.err;
    // The option given before a missing value counts; the one after an error does not.
    const std::string version = c.options[0] == "-BuildVersion=3" ? "3" : "0";
    EXPECT_NE(
        result.out.find("\nWe got flags buildVersion: " + version + " isAutomationTest: false\n"),
        std::string::npos)
        << result.out;
    ASSERT_EQ(Records().size(), ++posted);
    // -Unattended=maybe leaves the option false: the ordinary webhook.
    EXPECT_EQ(Records().back().at("target"), kDefaultPath);
  }
}

TEST_F(FaultsInputTest, TenThousandArgumentsAreEchoedWhole) {
  Workspace ws;
  std::vector<std::string> args = {ProgramPath(ws.crash_dir), "-BuildVersion=10000"};
  // A Windows command line holds at most 32,767 characters: there the arguments are short.
  for (int i = 2; i < 10000; ++i) {
    args.push_back(harness::ProgramIsWindows() ? "x" : "arg" + std::to_string(i));
  }
  std::string echo;
  for (const std::string& arg : args) echo += " " + arg;
  echo += "]\n";

  const auto result = Run(ws, args);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The program path comes first, as the system gives it to the program.
  EXPECT_EQ(result.out.rfind("os.args [", 0), 0u) << result.out.substr(0, 300);
  EXPECT_NE(result.out.find(echo + "We got flags buildVersion: 10000 isAutomationTest: false\n"),
            std::string::npos)
      << result.out.substr(0, 300);
  EXPECT_EQ(Records().size(), 1u);
}

}  // namespace
