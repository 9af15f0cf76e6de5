// End-to-end tests of the built program with paths over 260 characters: a repository root, a
// user and a crash folder whose copy lies past the limit, and an outbox folder past it.
//
// The Windows program passes every path to the system in extended-length form, so these runs
// work whatever the system's long-path setting. Wine does not hold paths to 260 characters, so
// under Wine these tests show that the prefixed form works through the whole job rather than
// that the limit is lifted. Linux allows at most 255 bytes a name and 4096 a path: the long
// paths are made of many names of moderate length.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace stdfs = std::filesystem;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using testutil::HasLogLine;
using testutil::HasLogLineStarting;
using testutil::LongFolderNames;
using testutil::Tree;

// The last piece of a webhook path is its secret.
constexpr const char* kPath = "/services/T0LONG/B0LONG/long-SECRET-tok";

std::vector<std::string> OutboxEntries(const std::string& outbox) {
  std::vector<std::string> names;
  if (!stdfs::exists(outbox)) return names;
  for (const auto& entry : stdfs::directory_iterator(outbox)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

// The root, the user and the crash folder each add to the destination, which passes the limit,
// while the crash folder itself stays short enough for the stand-in tool. The crash folder's
// deepest files pass the limit on the reading side too.
TEST(LongPaths, CrashFiledAndAnnouncedPastTheLimit) {
  receiver::Receivers receivers;
  receiver::Server hook = receivers.Start("ok");
  Workspace ws;
  const std::string repository = ws.root / ("Repository/" + LongFolderNames('r', 5, '/'));
  // Wine builds a user profile from the user name and does not reliably take a new one, so the
  // Windows program is run as the usual user there; the root and the crash folder pass the limit
  // without the user's share.
  const std::string user =
      harness::ProgramIsWindows() ? std::string("jdoe") : "jdoe-" + std::string(75, 'u');
  const std::string crash_name = "Crash-Windows-1F2E3D4C-" + std::string(90, 'c');
  const std::string crash = ws.root / ("Crashes/" + crash_name);
  const std::string deep = "Logs/" + LongFolderNames('l', 3, '/');
  harness::WriteFile(crash + "/Minidump.dmp", "MDMP dump bytes");
  harness::WriteFile(crash + "/Game.log", "the game's log\n");
  harness::WriteFile(crash + "/" + deep + "/Deep.log", "a deep log\n");
  const std::string report = ws.root / "report.txt";
  harness::WriteFile(report, "<CALLSTACK START>\nGame!Actor::Tick()\n<CALLSTACK END>\n");

  // The root must be there: a run makes only the user folder below it.
  harness::MakeDirs(repository);
  const std::string copy = repository + "/" + user + "/" + crash_name;
  ASSERT_GT(ProgramPath(copy).size(), 300u);
  ASSERT_GT(ProgramPath(crash + "/" + deep + "/Deep.log").size(), 260u);
  ASSERT_LT(ProgramPath(crash + "/Diagnostics.txt").size(), 240u);

  const auto result = RunProgram(ws, {ProgramPath(crash), "-BuildVersion=4711"},
                                 {{"CRASHREPORT_REPOSITORY_ROOT", ProgramPath(repository)},
                                  {"USERNAME", user},
                                  {"STANDIN_REPORT", ProgramPath(report)},
                                  {"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kPath}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;

  // The copy is whole, without the dump, and with the tool's report.
  std::vector<std::string> want = {
      "Diagnostics.txt=<CALLSTACK START>\nGame!Actor::Tick()\n<CALLSTACK END>\n",
      "Game.log=the game's log\n",
  };
  for (std::size_t end = deep.find('/'); end != std::string::npos; end = deep.find('/', end + 1)) {
    want.push_back(deep.substr(0, end) + "/");
  }
  want.push_back(deep + "/");
  want.push_back(deep + "/Deep.log=a deep log\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(copy), want);

  // The message names the copy and carries the call stack.
  const auto records = receiver::ReadRecords(hook.record);
  ASSERT_EQ(records.size(), 1u);
  const std::string text =
      nlohmann::json::parse(records[0].at("body").get<std::string>()).at("text");
  std::string link = "file:" + ProgramPath(copy);
  std::replace(link.begin(), link.end(), '\\', '/');
  EXPECT_NE(text.find("<" + link + "|this link>"), std::string::npos) << text;
  EXPECT_NE(text.find("Game!Actor::Tick()"), std::string::npos) << text;
}

// An outbox folder past the limit: the first run keeps its message there (written, flushed and
// renamed into place), the next one claims, sends and removes it.
TEST(LongPaths, OutboxPastTheLimit) {
  receiver::Receivers receivers;
  Workspace ws;
  const std::string outbox = ws.root / ("outbox/" + LongFolderNames('o', 7, '/'));
  ASSERT_GT(ProgramPath(outbox).size(), 300u);
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  const harness::EnvChanges env = {{"CRASHREPORT_OUTBOX_DIR", ProgramPath(outbox)}};

  harness::EnvChanges refused = env;
  refused.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL",
                       "http://127.0.0.1:" + receivers.ClosedPort() + kPath);
  const auto first = RunProgram(ws, {ProgramPath(ws.crash_dir)}, refused);
  EXPECT_EQ(first.exit_code, 2) << first.err;
  EXPECT_TRUE(
      HasLogLineStarting(first.err, "message kept in the outbox; a later run will send it: "))
      << first.err;
  const std::vector<std::string> kept = OutboxEntries(outbox);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with(".entry")) << kept[0];

  receiver::Server hook = receivers.Start("ok");
  harness::MakeDue(outbox);  // as if its backoff had passed
  harness::EnvChanges delivered = env;
  delivered.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", hook.base + kPath);
  const auto second = RunProgram(ws, {ProgramPath(ws.crash_dir)}, delivered);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(HasLogLine(second.err, "outbox: delivered the message for C1")) << second.err;
  EXPECT_EQ(receiver::ReadRecords(hook.record).size(), 2u);
  EXPECT_TRUE(OutboxEntries(outbox).empty());
}

}  // namespace
