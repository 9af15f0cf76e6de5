// End-to-end tests of the built program: filing the crash folder in the repository.
//
// No webhook is configured here, so every run ends at the delivery stage with a non-zero
// status; these tests look at the repository and the program's output, which the filing stage
// has finished by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "receiver.h"

namespace {

namespace fs = std::filesystem;
using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;
using testutil::HasLogLine;
using testutil::Tree;

// The stand-in tool writes no report, so the crash folder holds only what each test puts there.
const harness::EnvChanges kNoReport = {{"STANDIN_REPORT", "none"}};

// A crash folder as the engine leaves it: a dump, a log and a folder of logs.
void MakeCrashFolder(const Workspace& ws) {
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP dump bytes");
  harness::WriteFile(ws.crash_dir + "/Game.log", "the game's log\n");
  harness::WriteFile(ws.crash_dir + "/Logs/Launch.log", "the launcher's log\n");
}

// Each file's modification time, to show that a later run wrote nothing.
std::vector<fs::file_time_type> Times(const std::string& root) {
  std::vector<std::pair<std::string, fs::file_time_type>> named;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    named.emplace_back(entry.path().string(), entry.last_write_time());
  }
  std::sort(named.begin(), named.end());
  std::vector<fs::file_time_type> times;
  for (const auto& [name, time] : named) times.push_back(time);
  return times;
}

TEST(Filing, CopiesTheCrashFolderWithoutItsDumps) {
  Workspace ws;
  MakeCrashFolder(ws);
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, kNoReport);
  ASSERT_FALSE(result.timed_out);

  EXPECT_EQ(Tree(ws.repository), (std::vector<std::string>{
                                     "jdoe/",
                                     "jdoe/C1/",
                                     "jdoe/C1/Game.log=the game's log\n",
                                     "jdoe/C1/Logs/",
                                     "jdoe/C1/Logs/Launch.log=the launcher's log\n",
                                 }))
      << result.err;
  EXPECT_EQ(result.err.find("copy to "), std::string::npos) << result.err;
  // The crash folder itself is untouched.
  EXPECT_EQ(harness::ReadFile(ws.crash_dir + "/Game.dmp"), "MDMP dump bytes");
}

// The same crash folder filed again is a filing of its own: the first copy stays as it was,
// and the second goes beside it under the next free name.
TEST(Filing, ASecondRunLeavesTheFirstCopyAloneAndFilesBesideIt) {
  Workspace ws;
  MakeCrashFolder(ws);
  const std::string copy = ws.repository + "/jdoe/C1";
  auto first = RunProgram(ws, {ProgramPath(ws.crash_dir)}, kNoReport);
  ASSERT_FALSE(first.timed_out);
  const std::vector<std::string> tree = Tree(copy);
  ASSERT_FALSE(tree.empty()) << first.err;
  const std::vector<fs::file_time_type> times = Times(copy);

  // The crash folder changes, then the same crash is filed again.
  harness::WriteFile(ws.crash_dir + "/Game.log", "rewritten\n");
  harness::WriteFile(ws.crash_dir + "/New.log", "new\n");
  auto second = RunProgram(ws, {ProgramPath(ws.crash_dir)}, kNoReport);
  ASSERT_FALSE(second.timed_out);

  EXPECT_EQ(Tree(copy), tree);
  EXPECT_EQ(Times(copy), times);
  EXPECT_TRUE(HasLogLine(second.err, "filed the crash folder at " + ProgramPath(copy + " (2)")))
      << second.err;
  EXPECT_EQ(Tree(copy + " (2)"), (std::vector<std::string>{
                                     "Game.log=rewritten\n",
                                     "Logs/",
                                     "Logs/Launch.log=the launcher's log\n",
                                     "New.log=new\n",
                                 }));
  // The run went on past the filing stage, to the delivery that has no webhook here.
  EXPECT_NE(second.err.find("panic: "), std::string::npos) << second.err;
}

// A path whose last element is "." or ".." names no crash folder: copying what it cleans to
// would take the working folder or its parent. It is a user's first crash (no user folder yet),
// where nothing else would stop the copy.
// (An empty argument names nothing at all: the run stops with "no such crash folder", see
// deployment_test.cpp.)
TEST(Filing, ACrashFolderPathNamingNoFolderCopiesNothing) {
  for (const std::string arg : {".", ".."}) {
    SCOPED_TRACE("crash folder argument \"" + arg + "\"");
    Workspace ws;
    MakeCrashFolder(ws);
    harness::WriteFile(ws.cwd + "/here.log", "in the working folder");
    harness::WriteFile(ws.root / "a/b/parent.log", "in its parent");
    auto result = RunProgram(ws, {arg}, kNoReport);
    ASSERT_FALSE(result.timed_out);

    EXPECT_EQ(Tree(ws.repository), std::vector<std::string>{}) << result.err;
    EXPECT_TRUE(HasLogLine(
        result.err, "crash folder path \"" + arg + "\" names no folder of its own; nothing copied"))
        << result.err;
    // The run went on past the filing stage.
    EXPECT_NE(result.err.find("panic: "), std::string::npos) << result.err;
  }
}

// A repository root inside the crash folder would copy the folder into itself: nothing is copied,
// and the crash is still posted. The check is made on the cleaned, absolute paths.
TEST(Filing, ARootInsideTheCrashFolderCopiesNothing) {
  const std::string sep = harness::ProgramIsWindows() ? "\\" : "/";
  struct Case {
    const char* name;
    std::string root;      // as set, relative to the working folder or absolute
    std::string absolute;  // as the log line names it
  } cases[] = {
      {"below it", "<crash>" + sep + "repo", "<crash>" + sep + "repo"},
      {"the folder itself", "<crash>", "<crash>"},
      {"relative, with dots",
       ".." + sep + ".." + sep + ".." + sep + "Crashes" + sep + "." + sep + "C1" + sep + "repo",
       "<crash>" + sep + "repo"},
  };
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    MakeCrashFolder(ws);
    const auto expand = [&](std::string text) {
      if (text.rfind("<crash>", 0) == 0) text.replace(0, 7, ProgramPath(ws.crash_dir));
      return text;
    };
    auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                             {{"CRASHREPORT_REPOSITORY_ROOT", expand(c.root)},
                              {"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook"},
                              {"STANDIN_REPORT", "none"}});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(HasLogLine(result.err, "repository root " + expand(c.absolute) +
                                           " lies inside the crash folder; nothing copied"))
        << result.err;
    EXPECT_EQ(Tree(ws.crash_dir), (std::vector<std::string>{
                                      "Game.dmp=MDMP dump bytes",
                                      "Game.log=the game's log\n",
                                      "Logs/",
                                      "Logs/Launch.log=the launcher's log\n",
                                  }));
    EXPECT_EQ(receiver::ReadRecords(webhook.record).size(), ++posted);
  }
}

// A relative repository root is taken against the working folder: the filing lands there, and
// the message's link names it in full.
TEST(Filing, ARelativeRootIsMadeAbsolute) {
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  Workspace ws;
  MakeCrashFolder(ws);
  harness::MakeDirs(ws.cwd + "/relrepo");  // the root must be there; the run makes none
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)},
                           {{"CRASHREPORT_REPOSITORY_ROOT", "relrepo"},
                            {"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook"},
                            {"STANDIN_REPORT", "none"}});
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(harness::Exists(ws.cwd + "/relrepo/jdoe/C1/Game.log")) << result.err;
  std::string folder = ProgramPath(ws.cwd + "/relrepo/jdoe/C1");
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const auto records = receiver::ReadRecords(webhook.record);
  ASSERT_EQ(records.size(), 1u);
  const auto body = nlohmann::json::parse(records[0].at("body").get<std::string>());
  EXPECT_NE(body.at("text").get<std::string>().find("<file:" + folder + "|this link>"),
            std::string::npos)
      << body.dump();
}

}  // namespace
