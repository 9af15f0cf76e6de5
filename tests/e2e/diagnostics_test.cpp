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

}  // namespace
