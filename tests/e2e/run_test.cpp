// End-to-end tests of the built program: start-up, the diagnostics tool and the crash summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace {

using harness::ProgramPath;
using harness::RunProgram;
using harness::Workspace;

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(StartUp, EchoesArgumentsAndOptions) {
  Workspace ws;
  std::string crash = ProgramPath(ws.crash_dir);
  auto result = RunProgram(ws, {crash, "-BuildVersion=4711", "-Unattended"});
  EXPECT_NE(result.out.find(" " + crash + " -BuildVersion=4711 -Unattended]\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.rfind("os.args [", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nWe got flags buildVersion: 4711 isAutomationTest: false\n"),
            std::string::npos)
      << result.out;
}

TEST(StartUp, TwoArgumentFormOfTextOption) {
  Workspace ws;
  auto result =
      RunProgram(ws, {ProgramPath(ws.crash_dir), "-BuildVersion", "4711", "-AutomationTest"});
  EXPECT_NE(result.out.find("We got flags buildVersion: 4711 isAutomationTest: true\n"),
            std::string::npos)
      << result.out;
}

TEST(StartUp, CrashFolderAloneParsesNoOption) {
  Workspace ws;
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)});
  EXPECT_EQ(result.out.find("We got flags"), std::string::npos) << result.out;
  // The log line: local date and time, then the automation flag.
  std::regex log_line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} false\n)");
  EXPECT_TRUE(std::regex_search(result.err, log_line)) << result.err;
}

TEST(StartUp, UndefinedOptionIsReportedAndIgnored) {
  Workspace ws;
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir), "-NullRHI", "-BuildVersion=9"});
  EXPECT_NE(result.err.find("flag provided but not defined: -NullRHI\nUsage of flags:\n"),
            std::string::npos)
      << result.err;
  // Parsing stopped at the bad option: the later one keeps its default.
  EXPECT_NE(result.out.find("We got flags buildVersion: 0 isAutomationTest: false\n"),
            std::string::npos)
      << result.out;
  // The run went on to the crash summary.
  EXPECT_NE(result.out.find("\n{"), std::string::npos) << result.out;
}

TEST(StartUp, ExtraArgumentEndsParsing) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir), "extra", "-BuildVersion=5"});
  EXPECT_NE(result.out.find("We got flags buildVersion: 0 isAutomationTest: false\n"),
            std::string::npos)
      << result.out;
}

TEST(StartUp, MissingCrashFolderStopsBeforeAnyStage) {
  Workspace ws;
  auto result = RunProgram(ws, {});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("missing the crash folder"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Usage of flags:\n"), std::string::npos) << result.err;
  EXPECT_FALSE(harness::Exists(ws.tool_log));
  EXPECT_TRUE(std::filesystem::is_empty(ws.repository));  // nothing filed
}

TEST(Diagnostics, OneDumpRunsTheToolOnceWithItsPath) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  harness::WriteFile(ws.crash_dir + "/Game.log", "log");
  auto result = RunProgram(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=77"});
  auto calls = harness::ReadToolCalls(ws);
  ASSERT_EQ(calls.size(), 1u) << result.err;
  EXPECT_EQ(calls[0].args, std::vector<std::string>{ProgramPath(ws.crash_dir + "/Game.dmp")});
  EXPECT_EQ(calls[0].streams, "null null null");
  EXPECT_EQ(calls[0].cwd, ProgramPath(ws.cwd));
  // The stand-in's report, backslashes doubled, then the build version.
  EXPECT_NE(
      result.out.find(Lines({"{", "Game!Actor::Tick() [C:\\\\Src\\\\Game\\\\Actor.cpp:42]",
                             "Game!World::Tick() [C:\\\\Src\\\\Game\\\\World.cpp:7]", " 77}"})),
      std::string::npos)
      << result.out;
}

TEST(Diagnostics, RelativeCrashFolderGivesRelativeDumpPath) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  std::string relative =
      harness::ProgramIsWindows() ? "..\\..\\..\\Crashes\\C1" : "../../../Crashes/C1";
  RunProgram(ws, {relative});
  auto calls = harness::ReadToolCalls(ws);
  ASSERT_EQ(calls.size(), 1u);
  std::string expected = harness::ProgramIsWindows() ? "..\\..\\..\\Crashes\\C1\\Game.dmp"
                                                     : "../../../Crashes/C1/Game.dmp";
  EXPECT_EQ(calls[0].args, std::vector<std::string>{expected});
}

TEST(Diagnostics, ToolIsNotRunUnlessThereIsExactlyOneDump) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"no dump", {"Game.log"}},
      {"two dumps", {"Game.dmp", "Other.dmp"}},
      {"capital letters", {"GAME.DMP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    for (const std::string& file : c.files) harness::WriteFile(ws.crash_dir + "/" + file, "x");
    auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)});
    EXPECT_TRUE(harness::ReadToolCalls(ws).empty());
    // No report: the summary is an empty pair of braces.
    EXPECT_NE(result.out.find("\n{ }\n"), std::string::npos) << result.out;
  }
}

TEST(Diagnostics, ToolFailureIsFatal) {
  struct Case {
    const char* name;
    bool remove_tool;
    harness::EnvChanges env;
    std::string panic;
  } cases[] = {
      {"tool missing",
       true,
       {},
       harness::ProgramIsWindows()
           ? "panic: exec: "
             "\"..\\\\..\\\\..\\\\Engine\\\\Binaries\\\\Win64\\\\MinidumpDiagnostics.exe\": "
             "file does not exist\n\n"
           : "panic: exec: \"../../../Engine/Binaries/Win64/MinidumpDiagnostics.exe\": "
             "file does not exist\n\n"},
      {"tool fails", false, {{"STANDIN_EXIT", "3"}}, "panic: exit status 3\n\n"},
      {"status with the top bit set",
       false,
       {{"STANDIN_EXIT", "3221225477"}},
       harness::ProgramIsWindows() ? "panic: exit status 3221225477\n\n"
                                   : "panic: exit status 5\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
    if (c.remove_tool) std::remove(ws.tool.c_str());
    auto result = RunProgram(ws, {ProgramPath(ws.crash_dir)}, c.env);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.panic), std::string::npos) << result.err;
    // Nothing after the diagnostics stage happened.
    EXPECT_EQ(result.out.find("\n{"), std::string::npos) << result.out;
    EXPECT_TRUE(std::filesystem::is_empty(ws.repository));  // nothing filed
  }
}

}  // namespace
