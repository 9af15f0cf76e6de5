// End-to-end tests of the built program: start-up, the diagnostics tool and the crash summary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "files.h"
#include "harness.h"
#include "log_lines.h"
#include "receiver.h"
#include "usage.h"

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
  // A log line: local date and time, then the message's fate (no webhook is configured here).
  std::regex log_line(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} message kept in the outbox; a later run )"
      R"(will send it: .+\n)");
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
  EXPECT_TRUE(testutil::Tree(ws.repository).empty());  // nothing filed
}

// A first argument that begins with '-' is never a crash folder: it asks for the usage or the
// version, or it is a mistake. Nothing is run, filed or posted, even when a folder of that name
// is there to be filed.
TEST(StartUp, FirstArgumentBeginningWithADashIsNeverACrashFolder) {
  const std::string usage_start = "usage: crashreport <crash folder> [options]\n";
  const std::string mistake = "crashreport: the crash folder must be the first argument\n";
  struct Case {
    std::string arg;
    int status;
    std::string out_start;  // what standard output begins with ("" for nothing at all)
    std::string err_start;  // what standard error begins with ("" for nothing at all)
    bool usage;             // whether the option listing follows
  } cases[] = {
      {"-h", 0, usage_start, "", true},
      {"-help", 0, usage_start, "", true},
      {"--help", 0, usage_start, "", true},
      {"--version", 0, std::string("crashreport ") + CRASHREPORT_VERSION + "\n", "", false},
      {"-BuildVersion=1", 2, "", mistake + usage_start, true},
      {"-AutomationTest", 2, "", mistake + usage_start, true},
      {"--bogus", 2, "", "crashreport: unknown command --bogus\n" + usage_start, true},
      {"-", 2, "", mistake + usage_start, true},
  };
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Workspace ws;
    harness::WriteFile(ws.cwd + "/" + c.arg + "/Game.dmp", "MDMP");
    const auto result =
        // The first argument alone: an option after --help or --version is a mistake of its own.
        RunProgram(ws, {c.arg},
                   {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook"},
                    {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", webhook.base + "/hook"}});
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    const std::string& shown = c.status == 0 ? result.out : result.err;
    const std::string& quiet = c.status == 0 ? result.err : result.out;
    const std::string& start = c.status == 0 ? c.out_start : c.err_start;
    EXPECT_EQ(shown.rfind(start, 0), 0u) << shown;
    EXPECT_EQ(quiet, "");
    if (c.usage) {
      EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), sizeof testutil::kUsage - 1)),
                testutil::kUsage);
    } else {
      EXPECT_EQ(shown, start);
    }
    EXPECT_FALSE(harness::Exists(ws.tool_log));
    EXPECT_TRUE(testutil::Tree(ws.repository).empty());  // nothing filed
    EXPECT_FALSE(harness::Exists(ws.outbox));
  }
  EXPECT_TRUE(receiver::ReadRecords(webhook.record).empty());
}

// Elsewhere than Windows, USERNAME and COMPUTERNAME are normally unset: the user is then USER,
// else LOGNAME, and the machine the system's host name.
TEST(StartUp, IdentityFallsBackToTheSystemsNames) {
  if (harness::ProgramIsWindows()) GTEST_SKIP() << "Windows takes USERNAME and COMPUTERNAME only";
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* name;
    harness::EnvChanges env;
    std::string user;
    std::string machine;
  } cases[] = {
      {"USER",
       {{"USERNAME", std::nullopt},
        {"COMPUTERNAME", std::nullopt},
        {"USER", "udoe"},
        {"LOGNAME", "ldoe"}},
       "udoe",
       host},
      {"LOGNAME",
       {{"USERNAME", ""}, {"COMPUTERNAME", ""}, {"USER", std::nullopt}, {"LOGNAME", "ldoe"}},
       "ldoe",
       host},
      {"USERNAME and COMPUTERNAME first", {{"USER", "udoe"}, {"LOGNAME", "ldoe"}}, "jdoe", "WS-01"},
  };
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    harness::EnvChanges env = c.env;
    env.emplace_back("CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook");
    const auto result = RunProgram(ws, {ws.crash_dir}, env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(harness::Exists(ws.repository + "/" + c.user + "/C1")) << result.err;
    const auto records = receiver::ReadRecords(webhook.record);
    ASSERT_EQ(records.size(), ++posted);
    const auto body = nlohmann::json::parse(records.back().at("body").get<std::string>());
    EXPECT_EQ(
        body.at("text").get<std::string>().rfind("`" + c.user + "` on `" + c.machine + "`", 0), 0u)
        << body.dump();
  }
}

// A copy of the built program in `ws`/bin, with `ini` as its crashreport.ini; returns the copy.
std::string ProgramWithSettings(const Workspace& ws, const std::string& ini) {
  namespace fs = std::filesystem;
  const std::string bin = ws.root / "bin";
  harness::MakeDirs(bin);
  const std::string built = harness::ProgramCommand().back();
  const std::string program = bin + "/" + fs::path(built).filename().string();
  fs::copy_file(built, program);
  fs::permissions(program, fs::perms::owner_all);
  harness::WriteFile(bin + "/crashreport.ini", ini);
  return program;
}

// A webhook URL that cannot be posted to is named with the setting and where its value came
// from, never repeated, before the panic line; a key set twice is reported with both lines.
TEST(Settings, ProblemsNameTheSettingAndWhereItCameFrom) {
  constexpr const char* kBadUrl = "hooks.example.invalid/services/T0/B0/fake-token";
  struct Case {
    const char* name;
    std::string ini;
    harness::EnvChanges env;
    std::vector<std::string> lines;  // log lines, each after its time stamp
  } cases[] = {
      {"in the file",
       "# settings\nhttp_timeout_seconds = 20\ndefault_webhook_url = " + std::string(kBadUrl) +
           "\nhttp_timeout_seconds = 30\n",
       {},
       {"<ini>:4: http_timeout_seconds is set twice, on lines 2 and 4; the last one counts",
        "default_webhook_url (crashreport.ini line 3) is not a valid URL: missing protocol "
        "scheme"}},
      {"in the environment",
       "",
       {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", std::string("ftp://") + kBadUrl}},
       {"default_webhook_url (environment) is not a valid URL: unsupported protocol scheme"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const std::string program = ProgramWithSettings(ws, c.ini);
    const auto result = harness::RunProgramAt(program, ws, {ProgramPath(ws.crash_dir)}, c.env);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    for (std::string line : c.lines) {
      if (const auto at = line.find("<ini>"); at != std::string::npos) {
        line.replace(at, 5, ProgramPath(ws.root / "bin/crashreport.ini"));
      }
      EXPECT_TRUE(testutil::HasLogLine(result.err, line)) << line << "\n" << result.err;
    }
    // The panic line follows, as before.
    EXPECT_NE(result.err.find("\npanic: Post \""), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("fake-token"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("fake-token"), std::string::npos) << result.out;
  }
}

// A call-stack section of one long line: the line is cut at 1,000 bytes and marked, and the
// message stays small.
TEST(Diagnostics, ALongCallStackLineIsCut) {
  Workspace ws;
  harness::WriteFile(ws.crash_dir + "/Game.dmp", "MDMP");
  const std::string report = ws.root / "report.txt";
  harness::WriteFile(report, "<CALLSTACK START>" + std::string(20 << 20, 'F') +
                                 "\nModuleA!FunctionB<CALLSTACK END>\n");
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  const auto result = RunProgram(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=8"},
                                 {{"STANDIN_REPORT", ProgramPath(report)},
                                  {"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook"}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string cut = std::string(1000, 'F') + "\xE2\x80\xA6";
  EXPECT_NE(result.out.find("\n{" + cut + "\nModuleA!FunctionB 8}\n"), std::string::npos)
      << result.out.substr(0, 300);
  const auto records = receiver::ReadRecords(webhook.record);
  ASSERT_EQ(records.size(), 1u);
  const std::string body = records[0].at("body").get<std::string>();
  EXPECT_LT(body.size(), 4000u);
  const auto text = nlohmann::json::parse(body).at("text").get<std::string>();
  EXPECT_NE(text.find("```" + cut + "\nModuleA!FunctionB```"), std::string::npos) << text;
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

// Without exactly one dump the tool is not run, and the run says why. The build version comes
// from the command line, so the summary and the message still carry it.
TEST(Diagnostics, ToolIsNotRunUnlessThereIsExactlyOneDump) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string why;  // the log line's start, before " in <crash folder>"
  } cases[] = {
      {"no dump", {"Game.log"}, "no dump file"},
      {"two dumps", {"Game.dmp", "Other.dmp"}, "2 dump files"},
      {"three dumps", {"A.dmp", "B.dmp", "C.dmp"}, "3 dump files"},
      {"a folder named like a dump", {"Game.dmp/Game.log"}, "no dump file"},
  };
  receiver::Receivers servers;
  const receiver::Server webhook = servers.Start("ok");
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    for (const std::string& file : c.files) harness::WriteFile(ws.crash_dir + "/" + file, "x");
    auto result = RunProgram(ws, {ProgramPath(ws.crash_dir), "-BuildVersion=77"},
                             {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", webhook.base + "/hook"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(harness::ReadToolCalls(ws).empty());
    EXPECT_NE(result.err.find(c.why + " in " + ProgramPath(ws.crash_dir) +
                              "; the diagnostics tool was not run\n"),
              std::string::npos)
        << result.err;
    // No report: an empty call stack, and the build version.
    EXPECT_NE(result.out.find("\n{ 77}\n"), std::string::npos) << result.out;
    const auto records = receiver::ReadRecords(webhook.record);
    ASSERT_EQ(records.size(), ++posted);
    const auto body = nlohmann::json::parse(records.back().at("body").get<std::string>());
    const auto& fields = body.at("attachments").at(0).at("fields");
    ASSERT_EQ(fields.size(), 3u) << fields.dump();
    EXPECT_EQ(fields.at(2).at("title"), "BuildVersion");
    EXPECT_EQ(fields.at(2).at("value"), "77");
  }
}

}  // namespace
