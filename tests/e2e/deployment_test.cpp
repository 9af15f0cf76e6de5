// End-to-end tests of what a deployment meets: a first argument that names no crash folder, the
// log line that tells the message's fate, the message's link and its text without a call stack,
// --send-outbox --now and the time the next entry is due, and the JSON listings' shapes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProcessResult;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using nlohmann::json;
using receiver::ReadRecords;
using testutil::Clip;
using testutil::HasLogLine;

constexpr const char* kDefaultPath = "/services/T0DEP/B0DEFAULT/dep-SECRET-t0k";
constexpr const char* kAutomationPath = "/services/T0DEP/B0AUTO/dep-SECRET-t0k";

// RFC 3339 in UTC, to the second.
const std::regex kRfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// Whether a line of the log file ends with `message`: "<time> <run id> <message>".
bool LogFileHas(const Workspace& ws, const std::string& message) {
  const std::string text = harness::Exists(ws.log_file) ? harness::ReadFile(ws.log_file) : "";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.size() >= message.size() && line.ends_with(" " + message)) return true;
    at = end + 1;
  }
  return false;
}

// The log lines of standard error, without their stamps.
std::vector<std::string> LogLines(const std::string& err) { return testutil::UnstampedLines(err); }

// An outbox entry of format 2 as an earlier run wrote it: a message for `webhook`, tried
// `tries` times, the last try `last_try`, so that its backoff runs from there.
void WriteTriedMessage(const std::string& outbox, const std::string& hex, const std::string& crash,
                       const std::string& webhook, int tries,
                       std::chrono::system_clock::time_point last_try) {
  std::string text = "crashreport-outbox 2\n";
  const auto field = [&](const std::string& name, const std::string& value) {
    text += name + " " + std::to_string(value.size()) + "\n" + value + "\n";
  };
  const auto made = last_try - std::chrono::minutes(30);
  field("kind", "message");
  field("made", harness::Stamp(made));
  field("tries", std::to_string(tries));
  field("crash", crash);
  field("webhook", webhook);
  field("body", R"({"text":"message of )" + crash + R"("})");
  field("last-try", harness::Stamp(last_try));
  field("last-error", "503 Service Unavailable");
  harness::WriteFile(outbox + "/" + harness::Stamp(made) + "-" + hex + ".entry", text + "end\n");
  stdfs::permissions(outbox, stdfs::perms::owner_all);
}

// The *.entry files waiting in the outbox (claims left out).
std::vector<std::string> Waiting(const Workspace& ws) {
  std::vector<std::string> names;
  for (const std::string& name : harness::FilesInOutbox(ws)) {
    if (name.ends_with(".entry")) names.push_back(name);
  }
  return names;
}

// The crashes whose messages a webhook stand-in recorded, by the body's text.
std::multiset<std::string> Crashes(const std::string& record) {
  std::multiset<std::string> crashes;
  for (const json& request : ReadRecords(record)) {
    const std::string text = json::parse(request.at("body").get<std::string>()).at("text");
    crashes.insert(text.substr(text.rfind(' ') + 1));
  }
  return crashes;
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::MakeDirs(ws_.repository);
    hook_ = receivers_.Start("ok");
  }
  harness::EnvChanges Webhooks(const std::string& base) const {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", base + kDefaultPath},
            {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", base + kAutomationPath}};
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
};

// ---- A first argument that is no crash folder ----

TEST_F(DeploymentTest, ACrashFolderThatIsNotThereStopsTheRunAndPostsNothing) {
  harness::WriteFile(ws_.root / "Crashes/file.txt", "not a folder");
  const std::string missing = ProgramPath(ws_.root / "Crashes/Missing");
  const std::string file = ProgramPath(ws_.root / "Crashes/file.txt");
  const std::string through_file =
      file + (harness::ProgramIsWindows() ? "\\below" : "/below");  // a path through a file
  const std::string rows[] = {missing, file, through_file, "help", ""};
  for (const std::string& arg : rows) {
    SCOPED_TRACE("argument \"" + arg + "\"");
    const ProcessResult result = RunProgram(ws_, {arg}, Webhooks(hook_.base));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    const std::string said = "crashreport: " + arg + ": no such crash folder";
    EXPECT_NE(result.err.find(said + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(LogFileHas(ws_, said)) << harness::ReadFile(ws_.log_file);
    // Nothing posted, filed, kept, and the tool not started; no "panic:".
    EXPECT_TRUE(ReadRecords(hook_.record).empty());
    EXPECT_TRUE(Waiting(ws_).empty());
    EXPECT_TRUE(testutil::Tree(ws_.repository).empty());
    EXPECT_TRUE(harness::ReadToolCalls(ws_).empty());
    EXPECT_EQ(result.err.find("panic:"), std::string::npos) << result.err;
  }
}

// A crash folder that is there but cannot be looked into for another reason than its absence (a
// link that loops stands for a share that does not answer) is announced as before.
TEST_F(DeploymentTest, ACrashFolderThatCannotBeReachedIsStillAnnounced) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "a link loop is a POSIX failure";
  const std::string loop = ws_.root / "Crashes/Loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const ProcessResult result = RunProgram(ws_, {loop}, Webhooks(hook_.base));
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.err.find("no such crash folder"), std::string::npos) << result.err;
  EXPECT_EQ(ReadRecords(hook_.record).size(), 1u) << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "message delivered to the default webhook: 200 OK"))
      << result.err;
}

TEST_F(DeploymentTest, StartOptionsTakeNoArgumentAndSlashQuestionIsTheUsageOnWindowsOnly) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  std::vector<Row> rows = {
      {{"--help", "extra"}, 2, "", "crashreport: --help takes no argument (got extra)\nusage: "},
      {{"-h", "extra"}, 2, "", "crashreport: -h takes no argument (got extra)\nusage: "},
      {{"--version", "x"}, 2, "", "crashreport: --version takes no argument (got x)\nusage: "},
      {{"--version"}, 0, "crashreport ", ""},
  };
  if (harness::ProgramIsWindows()) {
    rows.push_back({{"/?"}, 0, "usage: crashreport <crash folder>", ""});
    rows.push_back({{"/?", "x"}, 2, "", "crashreport: /? takes no argument (got x)\n"});
  } else {
    rows.push_back({{"/?"}, 2, "os.args", "crashreport: /?: no such crash folder\n"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
    const ProcessResult result = RunProgram(ws_, row.args, Webhooks(hook_.base));
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    EXPECT_EQ(result.out.rfind(row.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err.rfind(row.err, 0), 0u) << result.err;
    EXPECT_TRUE(ReadRecords(hook_.record).empty());
    EXPECT_TRUE(harness::ReadToolCalls(ws_).empty());
  }
}

// ---- The message's fate in the log ----

TEST_F(DeploymentTest, TheLogSaysWhatBecameOfTheMessage) {
  const std::string refusing = "http://127.0.0.1:" + receivers_.ClosedPort();
  const receiver::Server bad_request = receivers_.Start("status:400");
  const receiver::Server unavailable = receivers_.Start("status:503");
  struct Row {
    std::string name;
    std::string base;
    std::vector<std::string> options;
    int exit_code;
    std::string fate;  // the fate line, whole, or its start when `whole` is false
    bool whole = true;
  } rows[] = {
      {"delivered", hook_.base, {}, 0, "message delivered to the default webhook: 200 OK"},
      {"delivered to automation",
       hook_.base,
       {"-AutomationTest"},
       0,
       "message delivered to the automation webhook: 200 OK"},
      {"refused",
       bad_request.base,
       {},
       1,
       "message dropped: the default webhook refused it: 400 Bad Request invalid_payload"},
      {"down",
       unavailable.base,
       {"-Unattended"},
       1,
       "message kept in the outbox; a later run will send it: the automation webhook answered "
       "503 Service Unavailable service_unavailable"},
      {"no answer",
       refusing,
       {},
       2,
       "message kept in the outbox; a later run will send it: no answer from the default "
       "webhook: ",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {ProgramPath(ws_.crash_dir)};
    args.insert(args.end(), row.options.begin(), row.options.end());
    harness::EnvChanges env = Webhooks(row.base);
    env.push_back({"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "3"});
    const ProcessResult result = RunProgram(ws_, args, env);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    // Exactly one line tells the fate, on standard error and in the log file alike.
    int fates = 0;
    std::string fate;
    for (const std::string& line : LogLines(result.err)) {
      if (line.rfind("message ", 0) == 0) {
        ++fates;
        fate = line;
      }
      // The bare flag line of earlier versions is gone.
      EXPECT_NE(line, "false");
      EXPECT_NE(line, "true");
    }
    EXPECT_EQ(fates, 1) << result.err;
    if (row.whole) {
      EXPECT_EQ(fate, row.fate) << result.err;
    } else {
      EXPECT_EQ(fate.rfind(row.fate, 0), 0u) << result.err;
    }
    EXPECT_TRUE(LogFileHas(ws_, fate)) << harness::ReadFile(ws_.log_file);
    // Each run's messages and filing are its own: start the next row afresh.
    stdfs::remove_all(ws_.outbox);
    stdfs::remove_all(ws_.repository);
    harness::MakeDirs(ws_.repository);
  }
}

// ---- The message: its link, and no call stack ----

TEST_F(DeploymentTest, TheLinkIsEscapedAndAMissingCallStackIsSaid) {
  struct Row {
    std::string name;  // the crash folder's name
    std::string link_end;
  };
  std::vector<Row> rows = {
      {"Crash 1 & 100%", "Crash%201%20%26%20100%25"},
      {"Crash,#=;[x]", "Crash,#=;[x]"},
  };
  // Not in a Windows file name.
  if (!harness::ProgramIsWindows()) rows.push_back({"a|b<c>d", "a%7Cb%3Cc%3Ed"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string crash = ws_.root / ("Crashes/" + row.name);
    harness::WriteFile(crash + "/Game.log", "log");  // no dump: the tool is not run
    const ProcessResult result = RunProgram(ws_, {ProgramPath(crash)}, Webhooks(hook_.base));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> texts = receiver::MessageTexts(hook_.record);
    ASSERT_FALSE(texts.empty());
    const std::string& text = texts.back();
    const std::string link = receiver::LinkInText(text);
    EXPECT_EQ(link, harness::LinkTo(ws_.repository + "/jdoe") + "/" + row.link_end) << text;
    EXPECT_EQ(link, harness::LinkTo(ws_.repository + "/jdoe/" + row.name)) << text;
    // The copy is where the link leads, once decoded.
    EXPECT_TRUE(harness::Exists(ws_.repository + "/jdoe/" + row.name + "/Game.log"));
    EXPECT_NE(text.find("and paste in browser. No call stack was found."), std::string::npos)
        << text;
    EXPECT_EQ(text.find("```"), std::string::npos) << text;
  }
}

// A tool that fails leaves no call stack either; its note follows the sentence.
TEST_F(DeploymentTest, AToolFailureNoteFollowsTheMissingCallStack) {
  harness::WriteFile(ws_.crash_dir + "/C1.dmp", "dump");
  const ProcessResult result = RunProgram(
      ws_, {ProgramPath(ws_.crash_dir)},
      {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kDefaultPath}, {"STANDIN_EXIT", "3"}});
  ASSERT_FALSE(result.timed_out);
  const std::vector<std::string> texts = receiver::MessageTexts(hook_.record);
  ASSERT_EQ(texts.size(), 1u) << result.err;
  EXPECT_NE(texts[0].find("No call stack was found.\nThe diagnostics tool failed: exit status 3"),
            std::string::npos)
      << texts[0];
  EXPECT_EQ(texts[0].find("```"), std::string::npos) << texts[0];
}

// ---- --send-outbox --now, and when the next entry is due ----

TEST_F(DeploymentTest, SendOutboxSaysWhenTheNextIsDueAndNowSendsAtOnce) {
  const auto now = std::chrono::system_clock::now();
  // Tried 5 and 9 times, a minute ago: due in 15 min and in about 4 h.
  WriteTriedMessage(ws_.outbox, "00000000000000a1", "C5", "default", 5,
                    now - std::chrono::minutes(1));
  WriteTriedMessage(ws_.outbox, "00000000000000a2", "C9", "automation", 9,
                    now - std::chrono::minutes(1));

  const ProcessResult later = RunProgram(ws_, {"--send-outbox"}, Webhooks(hook_.base));
  ASSERT_FALSE(later.timed_out);
  EXPECT_EQ(later.exit_code, 1) << later.err;
  EXPECT_TRUE(ReadRecords(hook_.record).empty());
  std::string left;
  for (const std::string& line : LogLines(later.err)) {
    if (line.rfind("outbox: 2 left waiting for a later run; the next is due at ", 0) == 0) {
      left = line;
    }
  }
  ASSERT_FALSE(left.empty()) << later.err;
  std::smatch due;
  ASSERT_TRUE(std::regex_search(left, due, kRfc3339)) << left;
  EXPECT_NE(left.find("(crashreport --send-outbox --now sends them at once)"), std::string::npos)
      << left;
  // --check's advice names --now.
  const ProcessResult check = RunProgram(ws_, {"--check"}, Webhooks(hook_.base));
  EXPECT_NE(check.out.find("run crashreport --send-outbox --now"), std::string::npos) << check.out;

  const ProcessResult at_once = RunProgram(ws_, {"--send-outbox", "--now"}, Webhooks(hook_.base));
  ASSERT_FALSE(at_once.timed_out);
  EXPECT_EQ(at_once.exit_code, 0) << at_once.err;
  EXPECT_EQ(Crashes(hook_.record), (std::multiset<std::string>{"C5", "C9"})) << at_once.err;
  EXPECT_TRUE(Waiting(ws_).empty()) << at_once.err;
}

// With --now, a webhook that fails in the pass still gets nothing more in it; a busy one gets each
// message once, and what it turned away waits, counted.
TEST_F(DeploymentTest, SendOutboxNowKeepsAFailedWebhookSkippedInThePass) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 1; i <= 3; ++i) {
    WriteTriedMessage(ws_.outbox, "00000000000000b" + std::to_string(i), "D" + std::to_string(i),
                      "default", 6, now - std::chrono::minutes(1));
  }
  WriteTriedMessage(ws_.outbox, "00000000000000c1", "A1", "automation", 6,
                    now - std::chrono::minutes(1));
  const receiver::Server down = receivers_.Start("status:503");
  const receiver::Server busy = receivers_.Start("series:429+1");
  const ProcessResult result =
      RunProgram(ws_, {"--send-outbox", "--now"},
                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", down.base + kDefaultPath},
                  {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", busy.base + kAutomationPath},
                  {"CRASHREPORT_OUTBOX_SEND_SECONDS", "20"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // The first 503 skips the default webhook: one request, not three.
  EXPECT_EQ(ReadRecords(down.record).size(), 1u) << result.err;
  // The busy webhook is asked again after its Retry-After, at most 3 times for its one message.
  EXPECT_LE(ReadRecords(busy.record).size(), 3u) << result.err;
  EXPECT_GE(ReadRecords(busy.record).size(), 1u) << result.err;
  EXPECT_EQ(Waiting(ws_).size(), 4u) << result.err;
  EXPECT_TRUE(HasLogLine(result.err, "outbox: 4 left waiting for a later run")) << result.err;
}

// Two passes with --now at once: each entry goes to the webhook once.
TEST_F(DeploymentTest, TwoSendOutboxNowAtOnceSendEachEntryOnce) {
  const auto now = std::chrono::system_clock::now();
  std::multiset<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    const std::string crash = "E" + std::to_string(i);
    WriteTriedMessage(ws_.outbox, "00000000000000d" + std::to_string(i), crash,
                      i % 2 == 0 ? "default" : "automation", 7, now - std::chrono::minutes(1));
    expected.insert(crash);
  }
  const receiver::Server slow = receivers_.Start("delay:0.3");
  auto run = [&] { return RunProgram(ws_, {"--send-outbox", "--now"}, Webhooks(slow.base)); };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  const ProcessResult a = first.get();
  const ProcessResult b = second.get();
  EXPECT_FALSE(a.timed_out || b.timed_out);
  EXPECT_EQ(Crashes(slow.record), expected) << a.err << b.err;
  EXPECT_TRUE(Waiting(ws_).empty()) << a.err << b.err;
}

// A pass under a clock stepped a day ahead with --now sends what waits once, and the entries of
// an outbox whose clock went back are sent too.
TEST_F(DeploymentTest, SendOutboxNowUnderAClockStep) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "faketime does not reach the Windows program";
  if (harness::RunProcess({"sh", "-c", "command -v faketime"}, "/").exit_code != 0) {
    GTEST_SKIP() << "faketime is not installed";
  }
  const auto now = std::chrono::system_clock::now();
  WriteTriedMessage(ws_.outbox, "00000000000000f1", "F1", "default", 9, now);
  harness::EnvChanges env = Webhooks(hook_.base);
  env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"});
  env.push_back({"FAKETIME_DONT_FAKE_MONOTONIC", "1"});
  const ProcessResult back =
      harness::RunProgramWrapped({"faketime", "-f", "-3d"}, ws_, {"--send-outbox"}, env);
  EXPECT_EQ(back.exit_code, 1) << back.err;
  EXPECT_TRUE(ReadRecords(hook_.record).empty());
  const ProcessResult at_once =
      harness::RunProgramWrapped({"faketime", "-f", "-3d"}, ws_, {"--send-outbox", "--now"}, env);
  EXPECT_EQ(at_once.exit_code, 0) << at_once.err;
  EXPECT_EQ(ReadRecords(hook_.record).size(), 1u) << at_once.err;
  EXPECT_TRUE(Waiting(ws_).empty());
}

// ---- The JSON listings ----

TEST_F(DeploymentTest, OutboxJsonHasOneSchemaForEveryShape) {
  const auto now = std::chrono::system_clock::now();
  WriteTriedMessage(ws_.outbox, "00000000000000e1", "G1", "default", 3, now);
  harness::WriteFile(ws_.outbox + "/20240101T000000.000Z-00000000000000e2.entry", "garbled");
  harness::WriteFile(ws_.outbox + "/20240101T000001.000Z-00000000000000e3.entry",
                     "crashreport-outbox 99\n");
  // A live run holds its own entry (its filing, which carries the message) while its webhook
  // hangs.
  const receiver::Server hanging = receivers_.Start("hang");
  auto live =
      harness::StartProgram(ws_, {ProgramPath(ws_.crash_dir)},
                            {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hanging.base + kDefaultPath},
                             {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "300"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadRecords(hanging.record).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ReadRecords(hanging.record).empty());

  const ProcessResult result = RunProgram(ws_, {"--outbox", "--json"}, Webhooks(hook_.base));
  live->Kill();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json document = json::parse(result.out);
  EXPECT_EQ(document.at("outbox"), ProgramPath(ws_.outbox));
  EXPECT_TRUE(document.at("error").is_null());
  std::set<std::string> kinds;
  std::set<std::string> states;
  for (const json& entry : document.at("entries")) {
    SCOPED_TRACE(entry.dump());
    // Every entry has a name, a state and a kind.
    ASSERT_TRUE(entry.at("name").is_string());
    const std::string kind = entry.at("kind");
    const std::string state = entry.at("state");
    kinds.insert(kind);
    states.insert(state);
    if (kind == "unreadable" || kind == "newer") {
      EXPECT_TRUE(entry.at("problem").is_string());
      continue;
    }
    const std::string made = entry.at("made");
    EXPECT_TRUE(std::regex_match(made, kRfc3339)) << made;
    if (state == "being sent") {
      EXPECT_TRUE(entry.at("next_try").is_null());
    } else {
      const std::string next = entry.at("next_try");
      EXPECT_TRUE(std::regex_match(next, kRfc3339)) << next;
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"filing", "message", "unreadable", "newer"}))
      << result.out;
  EXPECT_EQ(states, (std::set<std::string>{"waiting", "being sent"})) << result.out;

  // The text view gives the same time as RFC 3339.
  const ProcessResult text = RunProgram(ws_, {"--outbox"}, Webhooks(hook_.base));
  std::smatch next;
  const std::string listing = text.out;
  EXPECT_TRUE(std::regex_search(
      listing, next,
      std::regex("next try " + std::string(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))))
      << listing;
}

TEST_F(DeploymentTest, OutboxJsonSaysWhenThereIsNoOutboxOrItCannotBeRead) {
  const ProcessResult off =
      RunProgram(ws_, {"--outbox", "--json"}, {{"CRASHREPORT_OUTBOX_DIR", ""}});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  const json none = json::parse(off.out);
  EXPECT_TRUE(none.at("outbox").is_null());
  EXPECT_TRUE(none.at("error").is_null());
  EXPECT_EQ(none.at("entries"), json::array());
  EXPECT_EQ(none.at("count"), 0);

  // An outbox that is a file cannot be read: one document all the same, status 1.
  harness::WriteFile(ws_.root / "blocked", "a file");
  const ProcessResult blocked = RunProgram(
      ws_, {"--outbox", "--json"}, {{"CRASHREPORT_OUTBOX_DIR", ProgramPath(ws_.root / "blocked")}});
  EXPECT_EQ(blocked.exit_code, 1) << blocked.err;
  const json unreadable = json::parse(blocked.out);
  EXPECT_EQ(unreadable.at("outbox"), ProgramPath(ws_.root / "blocked"));
  EXPECT_TRUE(unreadable.at("error").is_string());
  EXPECT_TRUE(unreadable.at("entries").is_null());
  EXPECT_TRUE(unreadable.at("count").is_null());
}

TEST_F(DeploymentTest, CheckJsonNamesAreUnique) {
  // Two problems of one kind in the environment.
  const ProcessResult result =
      RunProgram(ws_, {"--check", "--json"},
                 {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kDefaultPath},
                  {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", hook_.base + kAutomationPath},
                  {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "soon"},
                  {"CRASHREPORT_OUTBOX_SEND_SECONDS", "later"}});
  const json document = json::parse(result.out);
  std::set<std::string> names;
  int environment = 0;
  for (const json& check : document.at("checks")) {
    const std::string name = check.at("name");
    EXPECT_TRUE(names.insert(name).second) << name << "\n" << result.out;
    if (name.rfind("environment", 0) == 0) ++environment;
  }
  EXPECT_EQ(environment, 2) << result.out;
}

}  // namespace
