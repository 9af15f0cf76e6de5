// End-to-end tests of the built program: the crash folder's dump found by listing the folder as it
// is named, and a diagnostics tool that fails or cannot be started, after which the crash is
// still filed and announced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;

constexpr const char* kHookPath = "/services/T0DIAG/B0DIAG/diag-tok";
// A frame of the stand-in tool's own report.
constexpr const char* kToolFrame = "Game!Actor::Tick()";

// The message text of the one request `webhook` recorded.
std::string PostedText(const receiver::Server& webhook) {
  const auto records = receiver::ReadRecords(webhook.record);
  if (records.size() != 1) {
    ADD_FAILURE() << records.size() << " requests recorded, not 1";
    return "";
  }
  const auto body = nlohmann::json::parse(records[0].at("body").get<std::string>());
  return body.at("text").get<std::string>();
}

// The files waiting in the outbox folder `outbox`, one level.
std::vector<std::string> OutboxFiles(const std::string& outbox) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(outbox, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  }
  return names;
}

// The part of `text` from the first `start` to the end of its line; "" when there is none.
std::string LineFrom(const std::string& text, const std::string& start) {
  const auto at = text.find(start);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// The crash folder is listed as it is named: a path whose brackets, stars, question marks or
// backslashes a pattern search would read as wildcards finds its one dump, and only that. Beside
// each crash folder lie folders that such a search would match instead, each with a dump of its
// own.
TEST(DumpSearch, TheCrashFolderPathIsTakenLiterally) {
  struct Row {
    const char* name;
    std::string folder;               // below the workspace's Crashes folder
    std::string dump = "Game.dmp";    // the one dump in it
    std::vector<std::string> decoys;  // folders beside it that a pattern would match
    const char* not_under_wine = nullptr;
  } rows[] = {
      {"brackets", "Game [Dev]/Crash-9", "Game.dmp", {"Game D/Crash-9", "Game v/Crash-9"}},
      {"an unmatched bracket", "Game [Dev/Crash-9", "Game.dmp", {}},
      {"a class that names its neighbours", "Crash-[12]", "Game.dmp", {"Crash-1", "Crash-2"}},
      {"a dump in capitals", "Game [Dev]/Crash-10", "GAME.DMP", {}},
      {"a star and a question mark",
       "Game*/Crash?9",
       "Game.dmp",
       {"GameX/Crash-9"},
       "Windows names cannot hold '*' or '?'"},
      {"backslashes",
       "Game\\[Dev/Crash\\9",
       "Game.dmp",
       {},
       "a backslash separates folders on Windows"},
  };
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  std::size_t posted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.not_under_wine && harness::ProgramIsWindows()) continue;
    Workspace ws;
    const std::string crash = ws.root / ("Crashes/" + row.folder);
    harness::WriteFile(crash + "/" + row.dump, "MDMP");
    harness::WriteFile(crash + "/Game.log", "the game's log\n");
    for (const std::string& decoy : row.decoys) {
      harness::WriteFile(ws.root / ("Crashes/" + decoy + "/Other.dmp"), "MDMP");
    }
    const auto result = RunProgram(ws, {ProgramPath(crash), "-BuildVersion=31"},
                                   {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + kHookPath}});
    EXPECT_EQ(result.exit_code, 0) << testutil::Clip(result.err);
    EXPECT_EQ(result.err.find("the diagnostics tool was not run"), std::string::npos) << result.err;
    // The tool ran once, on the dump in the crash folder itself.
    const auto calls = harness::ReadToolCalls(ws);
    ASSERT_EQ(calls.size(), 1u) << result.err;
    EXPECT_EQ(calls[0].args, std::vector<std::string>{ProgramPath(crash + "/" + row.dump)});
    // Its report's call stack is in the summary and the message.
    EXPECT_NE(result.out.find(kToolFrame), std::string::npos) << result.out;
    ASSERT_EQ(receiver::ReadRecords(webhook.record).size(), ++posted);
    const auto body = nlohmann::json::parse(
        receiver::ReadRecords(webhook.record).back().at("body").get<std::string>());
    EXPECT_NE(body.at("text").get<std::string>().find(kToolFrame), std::string::npos);
    // Filed whole under the crash folder's own name, without its dump.
    const std::string filed = ws.repository + "/jdoe/" + stdfs::path(crash).filename().string();
    EXPECT_EQ(harness::ReadFile(filed + "/Game.log"), "the game's log\n");
    EXPECT_TRUE(harness::Exists(filed + "/Diagnostics.txt"));
    EXPECT_FALSE(harness::Exists(filed + "/" + row.dump));
  }
}

// A tool that cannot do its work does not lose the crash: the crash is filed and announced with an
// empty call stack and a line that says what became of the tool, the report it may have left is
// not read, and the run ends with status 2 and the tool's "panic:" once, whatever the webhook
// answered.
struct ToolFault {
  const char* name;
  harness::EnvChanges env;                // the stand-in's control variables
  void (*break_it)(const Workspace& ws);  // nothing, or what is done to the tool
  std::string (*reason)();                // the system's text, as the note and the panic give it
  bool started;                           // "failed" when true, "could not be started" else
  // For the Windows program: the reason is only the start of the text, which ends in the system's
  // own words, in its language.
  bool system_words = false;
  const char* not_under_wine = nullptr;
};

// The tool's path as the program starts it, quoted as the errors quote it.
std::string QuotedTool() {
  return harness::ProgramIsWindows()
             ? "\"..\\\\..\\\\..\\\\Engine\\\\Binaries\\\\Win64\\\\MinidumpDiagnostics.exe\""
             : "\"../../../Engine/Binaries/Win64/MinidumpDiagnostics.exe\"";
}

const ToolFault kToolFaults[] = {
    {.name = "ExitsWith3",
     .env = {{"STANDIN_EXIT", "3"}},
     .break_it = nullptr,
     .reason = []() -> std::string { return "exit status 3"; },
     .started = true},
    {.name = "ExitsWithTheTopBitSet",
     .env = {{"STANDIN_EXIT", "3221225477"}},
     .break_it = nullptr,
     .reason = []() -> std::string {
       return harness::ProgramIsWindows() ? "exit status 3221225477" : "exit status 5";
     },
     .started = true},
    {.name = "Missing",
     .env = {},
     .break_it = [](const Workspace& ws) { stdfs::remove(ws.tool); },
     .reason = []() -> std::string { return "exec: " + QuotedTool() + ": file does not exist"; },
     .started = false},
    {.name = "NotAProgram",
     .env = {},
     .break_it =
         [](const Workspace& ws) {
           stdfs::remove(ws.tool);
           harness::WriteFile(ws.tool, "not a program, though it may be run\n");
           stdfs::permissions(ws.tool, stdfs::perms::owner_all);
         },
     .reason = []() -> std::string {
       return harness::ProgramIsWindows()
                  ? "fork/exec ..\\..\\..\\Engine\\Binaries\\Win64\\MinidumpDiagnostics.exe: "
                  : "fork/exec ../../../Engine/Binaries/Win64/MinidumpDiagnostics.exe: exec format "
                    "error";
     },
     .started = false,
     .system_words = true},
    {.name = "MayNotBeRun",
     .env = {},
     .break_it =
         [](const Workspace& ws) {
           stdfs::permissions(ws.tool, stdfs::perms::owner_read | stdfs::perms::owner_write);
         },
     .reason = []() -> std::string { return "exec: " + QuotedTool() + ": permission denied"; },
     .started = false,
     .not_under_wine = "Windows has no permission bit to run a file"},
};

void PrintTo(const ToolFault& fault, std::ostream* os) { *os << fault.name; }

class FailedTool : public ::testing::TestWithParam<ToolFault> {
 protected:
  void SetUp() override {
    if (GetParam().not_under_wine && harness::ProgramIsWindows()) {
      GTEST_SKIP() << GetParam().not_under_wine;
    }
    harness::WriteFile(ws_.crash_dir + "/Game.dmp", "MDMP");
    harness::WriteFile(ws_.crash_dir + "/Game.log", "the game's log\n");
    // A report an earlier run of the tool left: after a failed tool it is never read.
    harness::WriteFile(ws_.crash_dir + "/Diagnostics.txt",
                       "<CALLSTACK START>\nStale!Frame()\n<CALLSTACK END>\n");
    if (GetParam().break_it) GetParam().break_it(ws_);
  }

  // The note's words before the reason.
  std::string NoteStart() const {
    return GetParam().started ? "The diagnostics tool failed: "
                              : "The diagnostics tool could not be started: ";
  }

  // True when `text` is `before`, the reason, then `after`; for a reason that ends in the system's
  // own words, with some words where they go.
  bool WithReason(const std::string& text, const std::string& before,
                  const std::string& after) const {
    const std::string start = before + GetParam().reason();
    if (!(GetParam().system_words && harness::ProgramIsWindows())) return text == start + after;
    return text.size() > start.size() + after.size() && text.starts_with(start) &&
           text.ends_with(after);
  }

  harness::EnvChanges Env(const std::string& webhook_url) const {
    harness::EnvChanges env = GetParam().env;
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook_url);
    return env;
  }

  Workspace ws_;
  receiver::Receivers servers_;
};

TEST_P(FailedTool, TheCrashIsFiledAndAnnouncedWithANote) {
  const receiver::Server webhook = servers_.Start("ok");
  const auto result = RunProgram(ws_, {ProgramPath(ws_.crash_dir), "-BuildVersion=77"},
                                 Env(webhook.base + kHookPath));
  EXPECT_EQ(result.exit_code, 2) << testutil::Clip(result.err);
  EXPECT_EQ(harness::ReadToolCalls(ws_).size(), GetParam().started ? 1u : 0u);

  // The summary: an empty call stack and the build version; neither the stale report nor one the
  // tool wrote before it failed.
  EXPECT_NE(result.out.find("\n{ 77}\n"), std::string::npos) << result.out;
  // Announced, with the note on a line of its own after the empty call stack.
  EXPECT_NE(result.out.find("\n&{200 OK 200 HTTP/1.1"), std::string::npos) << result.out;
  const std::string text = PostedText(webhook);
  EXPECT_NE(text.find("No call stack was found.\n" + NoteStart()), std::string::npos) << text;
  EXPECT_TRUE(WithReason(LineFrom(text, "The diagnostics tool"), NoteStart(), "")) << text;
  EXPECT_EQ(Count(text, "The diagnostics tool"), 1u) << text;
  EXPECT_EQ(text.find("Stale!Frame"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToolFrame), std::string::npos) << text;

  // Filed whole, without the dump.
  const std::string filed = ws_.repository + "/jdoe/C1";
  EXPECT_EQ(harness::ReadFile(filed + "/Game.log"), "the game's log\n");
  EXPECT_FALSE(harness::Exists(filed + "/Game.dmp"));
  // Nothing waits: the message was delivered and the filing is done.
  EXPECT_EQ(OutboxFiles(ws_.outbox), std::vector<std::string>{}) << testutil::Clip(result.err);

  // The tool's panic, once, as the outcome; the log names the tool by its path.
  EXPECT_EQ(Count(result.err, "panic: "), 1u) << result.err;
  EXPECT_TRUE(WithReason(testutil::OutcomeLine(result.err), "panic: ", "")) << result.err;
  const std::string said = GetParam().started ? " failed: " : " could not be started: ";
  const std::string logged = "the diagnostics tool " + ProgramPath(ws_.tool) + said;
  const std::string goes_on = "; the crash is filed and announced without its report";
  EXPECT_TRUE(WithReason(LineFrom(result.err, logged), logged, goes_on)) << result.err;
  const std::string log_file = harness::ReadFile(ws_.log_file);
  EXPECT_TRUE(WithReason(LineFrom(log_file, logged), logged, goes_on)) << log_file;
}

// Whatever the webhook answered, the run ends with status 2 and the tool's panic, once. A webhook
// that gave no answer at all stops the run with its own panic, as it does without a tool fault,
// and the message, note and all, is kept for a later run.
TEST_P(FailedTool, StatusIsTwoWhateverTheWebhookAnswered) {
  const receiver::Server refusing = servers_.Start("status:400");
  const auto refused =
      RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Env(refusing.base + kHookPath));
  EXPECT_EQ(refused.exit_code, 2) << testutil::Clip(refused.err);
  EXPECT_NE(refused.out.find("\n&{400 Bad Request"), std::string::npos) << refused.out;
  EXPECT_EQ(Count(refused.err, "panic: "), 1u) << refused.err;
  EXPECT_TRUE(WithReason(testutil::OutcomeLine(refused.err), "panic: ", "")) << refused.err;
  const std::string text = PostedText(refusing);
  EXPECT_TRUE(WithReason(LineFrom(text, "The diagnostics tool"), NoteStart(), "")) << text;

  const std::string unreachable = "http://127.0.0.1:" + servers_.ClosedPort() + kHookPath;
  const auto unanswered = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, Env(unreachable));
  EXPECT_EQ(unanswered.exit_code, 2) << testutil::Clip(unanswered.err);
  EXPECT_EQ(Count(unanswered.err, "panic: "), 1u) << unanswered.err;
  EXPECT_EQ(testutil::OutcomeLine(unanswered.err).rfind("panic: Post \"http://127.0.0.1:", 0), 0u)
      << unanswered.err;
  const std::vector<std::string> kept = OutboxFiles(ws_.outbox);
  ASSERT_EQ(kept.size(), 1u) << testutil::Clip(unanswered.err);
  const std::string entry = harness::ReadFile(ws_.outbox + "/" + kept[0]);
  EXPECT_NE(entry.find(NoteStart()), std::string::npos) << entry;
}

// The panic comes after the webhook's response line, as a terminal shows both.
TEST_P(FailedTool, ThePanicFollowsTheResponseLine) {
  const receiver::Server webhook = servers_.Start("ok");
  const auto result = harness::RunProgramInTerminal(ws_, {ProgramPath(ws_.crash_dir)},
                                                    Env(webhook.base + kHookPath));
  EXPECT_EQ(result.exit_code, 2) << result.out;
  const auto response = result.out.find("&{200 OK 200 HTTP/1.1");
  const auto panic = result.out.find("panic: " + GetParam().reason());
  ASSERT_NE(response, std::string::npos) << result.out;
  ASSERT_NE(panic, std::string::npos) << result.out;
  EXPECT_LT(response, panic) << result.out;
  EXPECT_EQ(Count(result.out, "panic: "), 1u) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedTool, ::testing::ValuesIn(kToolFaults),
                         [](const ::testing::TestParamInfo<ToolFault>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
