// End-to-end tests of how the program takes its settings and what --check says of them: the
// webhook an automation crash goes to with one channel, crashreport.ini as Windows writes it,
// misspelled variables, paths with variables in them, where the file is looked for, and the
// checks of the user's folder, the log file, the URLs and the share's free space. Each runs the
// built program (natively, and the Windows program with CRTEST_E2E_PROGRAM).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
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
using testutil::CheckLine;

constexpr const char* kToken = "set-SECRET-T0KEN";
constexpr const char* kDefaultPath = "/services/T0SET/B0DEFAULT/set-SECRET-T0KEN";

// The number of lines of --check's output that begin with `status` ("FAIL ", "warn ").
std::size_t Count(const std::string& out, const std::string& status) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find(status, at)) != std::string::npos; ++at) {
    if (at == 0 || out[at - 1] == '\n') ++count;
  }
  return count;
}

// A copy of the built program in `dir`, so that a crashreport.ini can be put beside it; returns
// the copy's host path.
std::string CopyProgram(const std::string& dir) {
  const std::string built = harness::ProgramCommand().back();
  const std::string copy = dir + "/" + stdfs::path(built).filename().string();
  harness::MakeDirs(dir);
  stdfs::copy_file(built, copy, stdfs::copy_options::overwrite_existing);
  return copy;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::MakeDirs(ws_.repository);
    hook_ = receivers_.Start("ok");
  }
  // The default webhook only: a studio with one channel.
  harness::EnvChanges OneChannel() const {
    return {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", hook_.base + kDefaultPath},
            {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", std::nullopt}};
  }
  void ExpectNoToken(const ProcessResult& result) {
    EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
  }

  Workspace ws_;
  receiver::Receivers receivers_;
  receiver::Server hook_;
};

TEST_F(SettingsTest, OneChannelTakesAutomationCrashesAndPassesTheCheck) {
  const ProcessResult check = RunProgram(ws_, {"--check"}, OneChannel());
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(CheckLine(check.out, "automation webhook"),
            "ok   automation webhook: not set: automation, unattended and nullrhi crashes go to "
            "the default webhook")
      << check.out;
  ExpectNoToken(check);

  // Each kind of automation crash goes to the default webhook, and the run succeeds.
  std::size_t received = 0;
  for (const char* option : {"-Unattended", "-AutomationTest", "-nullrhi"}) {
    SCOPED_TRACE(option);
    const ProcessResult run = RunProgram(ws_, {ProgramPath(ws_.crash_dir), option}, OneChannel());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<json> records = ReadRecords(hook_.record);
    ASSERT_EQ(records.size(), ++received) << run.err;
    EXPECT_EQ(records.back().at("target"), kDefaultPath);
  }

  // A message kept for want of an answer records the webhook it was sent to: the default one.
  Workspace down;
  harness::MakeDirs(down.repository);
  const std::string refusing = "http://127.0.0.1:" + receivers_.ClosedPort() + kDefaultPath;
  const ProcessResult kept = RunProgram(down, {ProgramPath(down.crash_dir), "-Unattended"},
                                        {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", refusing}});
  EXPECT_EQ(kept.exit_code, 2) << kept.err;
  const ProcessResult listed = RunProgram(down, {"--outbox", "--json"});
  const json entries = json::parse(listed.out).at("entries");
  ASSERT_EQ(entries.size(), 1u) << listed.out;
  EXPECT_EQ(entries[0].at("webhook"), "default");

  // An automation URL that is set but invalid is a fault, with no fallback.
  harness::EnvChanges bad = OneChannel();
  bad.emplace_back("CRASHREPORT_AUTOMATION_WEBHOOK_URL", "hooks.example/services/X");
  const ProcessResult invalid = RunProgram(ws_, {"--check"}, bad);
  EXPECT_EQ(invalid.exit_code, 1) << invalid.out;
  EXPECT_EQ(CheckLine(invalid.out, "automation webhook").rfind("FAIL ", 0), 0u) << invalid.out;
}

// `text` (ASCII) as UTF-16 with its byte order mark, as PowerShell 5.1's `>` writes it.
std::string Utf16(const std::string& text, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : text) out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

TEST_F(SettingsTest, ReadsAnIniAsWindowsToolsWriteIt) {
  const std::string ini =
      "[crashreport]\r\n"
      "Default_Webhook_URL = " +
      hook_.base + kDefaultPath +
      "\r\n"
      "HTTP_TIMEOUT_SECONDS = 33\r\n";
  for (const bool little_endian : {true, false}) {
    SCOPED_TRACE(little_endian ? "UTF-16 LE" : "UTF-16 BE");
    Workspace ws;
    harness::MakeDirs(ws.repository);
    const std::string program = CopyProgram(ws.root / "bin");
    harness::WriteFile(ws.root / "bin/crashreport.ini", Utf16(ini, little_endian));
    const ProcessResult check = harness::RunProgramAt(program, ws, {"--check"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(Count(check.out, "FAIL "), 0u) << check.out;
    EXPECT_NE(
        CheckLine(check.out, "setting http_timeout_seconds").find("33 (crashreport.ini line 3)"),
        std::string::npos)
        << check.out;
    EXPECT_EQ(CheckLine(check.out, "crashreport.ini").rfind("warn ", 0), 0u) << check.out;
    EXPECT_NE(CheckLine(check.out, "crashreport.ini").find(":1: the section line is ignored"),
              std::string::npos)
        << check.out;
    ExpectNoToken(check);

    // A crash run takes the file's webhook, and logs the warning.
    const ProcessResult run = harness::RunProgramAt(program, ws, {ProgramPath(ws.crash_dir)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("the section line is ignored"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadRecords(hook_.record).size(), 2u);
}

TEST_F(SettingsTest, AMisspelledVariableIsNamedWithTheClosestOne) {
  harness::EnvChanges env = OneChannel();
  env.emplace_back("CRASHREPORT_REPOSITRY_ROOT", ProgramPath(ws_.repository));
  const ProcessResult check = RunProgram(ws_, {"--check"}, env);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(CheckLine(check.out, "environment"),
            "warn environment: CRASHREPORT_REPOSITRY_ROOT is not a setting and is ignored; did you "
            "mean CRASHREPORT_REPOSITORY_ROOT?; to fix: correct the variable, or unset it")
      << check.out;
  // No other variable is warned of: the tests' own variables have a prefix of their own. (Other
  // checks may warn for this machine's sake: the scheduled sender where there is no scheduler.)
  EXPECT_EQ(Count(check.out, "warn environment"), 1u) << check.out;

  const ProcessResult run = RunProgram(ws_, {ProgramPath(ws_.crash_dir)}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(
      testutil::HasLogLine(run.err,
                           "CRASHREPORT_REPOSITRY_ROOT is not a setting and is ignored; did "
                           "you mean CRASHREPORT_REPOSITORY_ROOT?"))
      << run.err;
}

TEST_F(SettingsTest, PathSettingsExpandVariablesAndCheckMakesNothing) {
  const bool windows = harness::ProgramIsWindows();
  const std::string base = ws_.root / "state";
  const std::string ini = windows ? "outbox_dir = %BOXBASE%\\box\r\nlog_file = %NOPE%\\cr.log\r\n"
                                  : "outbox_dir = ${BOXBASE}/box\nlog_file = $NOPE/cr.log\n";
  const std::string program = CopyProgram(ws_.root / "bin");
  harness::WriteFile(ws_.root / "bin/crashreport.ini", ini);
  harness::EnvChanges env = OneChannel();
  env.emplace_back("CRASHREPORT_OUTBOX_DIR", std::nullopt);
  env.emplace_back("BOXBASE", ProgramPath(base));
  const ProcessResult check = harness::RunProgramAt(program, ws_, {"--check"}, env);
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  // The outbox is the expanded folder, reported as one to be made, and not made.
  const std::string box = ProgramPath(base + "/box");
  EXPECT_EQ(
      CheckLine(check.out, "outbox"),
      "ok   outbox: " + box + " does not exist yet; the first run that keeps something makes it")
      << check.out;
  EXPECT_FALSE(harness::Exists(base));
  EXPECT_FALSE(harness::Exists(ws_.root / "bin/%BOXBASE%"));
  EXPECT_FALSE(harness::Exists(ws_.root / "bin/${BOXBASE}"));
  // A variable that is not set is a fault naming the setting.
  const std::string unset = windows ? "%NOPE% is not set" : "$NOPE is not set";
  EXPECT_NE(check.out.find("FAIL crashreport.ini: log_file (crashreport.ini line 2): " + unset +
                           "; keeping the built-in value"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(Count(check.out, "FAIL "), 1u) << check.out;
}

TEST_F(SettingsTest, FindsTheIniBesideTheProgramAsStartedThenBesideItsRealPath) {
  const std::string real_dir = ws_.root / "real";
  const std::string program = CopyProgram(real_dir);
  const harness::EnvChanges env = OneChannel();
  // No file anywhere: --check names the places it looked.
  const ProcessResult none = harness::RunProgramAt(program, ws_, {"--check"}, env);
  const std::string beside_real = ProgramPath(real_dir + "/crashreport.ini");
  EXPECT_NE(CheckLine(none.out, "settings file").find("none found; looked for " + beside_real),
            std::string::npos)
      << none.out;
  if (!harness::ProgramIsWindows()) {
    EXPECT_NE(CheckLine(none.out, "settings file").find(", /etc/crashreport.ini"),
              std::string::npos)
        << none.out;
  }
  harness::WriteFile(real_dir + "/crashreport.ini", "http_timeout_seconds = 41\n");
  const ProcessResult real = harness::RunProgramAt(program, ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(real.out, "settings file"), "ok   settings file: read " + beside_real)
      << real.out;
  EXPECT_NE(CheckLine(real.out, "setting http_timeout_seconds").find("41"), std::string::npos);

  if (harness::ProgramIsWindows()) return;  // links: the POSIX build
  // A link to the program in another folder: the file beside the link counts first, and the
  // one beside the real path when the link's folder has none.
  const std::string link_dir = ws_.root / "linked";
  harness::MakeDirs(link_dir);
  const std::string link = link_dir + "/" + stdfs::path(program).filename().string();
  stdfs::create_symlink(program, link);
  const ProcessResult through_link = harness::RunProgramAt(link, ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(through_link.out, "settings file"), "ok   settings file: read " + beside_real)
      << through_link.out;
  harness::WriteFile(link_dir + "/crashreport.ini", "http_timeout_seconds = 42\n");
  const ProcessResult beside_link = harness::RunProgramAt(link, ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(beside_link.out, "settings file"),
            "ok   settings file: read " + link_dir + "/crashreport.ini")
      << beside_link.out;
  EXPECT_NE(CheckLine(beside_link.out, "setting http_timeout_seconds").find("42"),
            std::string::npos);
}

TEST_F(SettingsTest, CheckJudgesUrlsCommentsAndTheUsersFolder) {
  // A URL with what was meant as a comment after it is invalid, and says why; so is a port out of
  // range. A value with " #" in it is a warning wherever it is.
  const std::string program = CopyProgram(ws_.root / "bin");
  harness::WriteFile(ws_.root / "bin/crashreport.ini", "default_webhook_url = " + hook_.base +
                                                           kDefaultPath + "   # production\n" +
                                                           "http_timeout_seconds = 30\n");
  harness::EnvChanges env = {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", std::nullopt},
                             {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", "http://127.0.0.1:70000/x"}};
  const ProcessResult check = harness::RunProgramAt(program, ws_, {"--check", "--send-test"}, env);
  EXPECT_EQ(check.exit_code, 1) << check.out;
  EXPECT_NE(CheckLine(check.out, "default webhook")
                .find("default_webhook_url is malformed: it holds a blank (a comment begins only "
                      "at the start of a line)"),
            std::string::npos)
      << check.out;
  EXPECT_NE(CheckLine(check.out, "automation webhook")
                .find("automation_webhook_url is malformed: invalid port after host"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("warn crashreport.ini: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("default_webhook_url's value holds \" #\" or \" ;\""), std::string::npos)
      << check.out;
  EXPECT_TRUE(ReadRecords(hook_.record).empty());  // nothing posted to a URL with blanks
  ExpectNoToken(check);

  if (harness::ProgramIsWindows()) return;  // permissions: the POSIX build
  // The user's folder exists and is writable: a root the user may not create folders in is fine.
  harness::MakeDirs(ws_.repository + "/jdoe");
  stdfs::permissions(ws_.repository, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const ProcessResult user_folder = RunProgram(ws_, {"--check"}, OneChannel());
  stdfs::permissions(ws_.repository, stdfs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(user_folder.exit_code, 0) << user_folder.out;
    EXPECT_EQ(CheckLine(user_folder.out, "repository root"),
              "ok   repository root: " + ws_.repository + "/jdoe exists, and jdoe may write in it")
        << user_folder.out;
  }
  EXPECT_EQ(testutil::Tree(ws_.repository), std::vector<std::string>{"jdoe/"});

  // No user name: the crash would be filed straight into the root.
  harness::EnvChanges nobody = OneChannel();
  for (const char* name : {"USERNAME", "USER", "LOGNAME"}) nobody.emplace_back(name, std::nullopt);
  const ProcessResult no_user = RunProgram(ws_, {"--check"}, nobody);
  EXPECT_EQ(no_user.exit_code, 0) << no_user.out;
  EXPECT_NE(
      CheckLine(no_user.out, "repository root")
          .find("warn repository root: " + ws_.repository + " exists, but no user name was found"),
      std::string::npos)
      << no_user.out;
}

TEST_F(SettingsTest, AdviceFitsTheFault) {
  // The webhook's answer, said for what it means.
  const struct {
    const char* mode;
    const char* says;
  } answers[] = {{"status:429", "the webhook is busy and asks for fewer messages"},
                 {"status:500", "the webhook's service has a fault of its own"}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.mode);
    receiver::Server refusing = receivers_.Start(answer.mode);
    const ProcessResult check =
        RunProgram(ws_, {"--check", "--send-test"},
                   {{"CRASHREPORT_DEFAULT_WEBHOOK_URL", refusing.base + kDefaultPath},
                    {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", std::nullopt}});
    EXPECT_EQ(check.exit_code, 1) << check.out;
    const std::string line = CheckLine(check.out, "default webhook test message");
    EXPECT_NE(line.find(answer.says), std::string::npos) << check.out;
    EXPECT_EQ(line.find("URL is current"), std::string::npos) << line;
  }

  // A timeout too large says so, with the limit.
  harness::EnvChanges env = OneChannel();
  env.emplace_back("CRASHREPORT_HTTP_TIMEOUT_SECONDS", "2147483647");
  const ProcessResult large = RunProgram(ws_, {"--check"}, env);
  EXPECT_NE(large.out.find("FAIL environment: CRASHREPORT_HTTP_TIMEOUT_SECONDS: "
                           "http_timeout_seconds is too large: 2147483647 is more than the limit "
                           "of 86400 (a day)"),
            std::string::npos)
      << large.out;

  if (harness::ProgramIsWindows()) return;  // the execute bit: the POSIX build
  stdfs::permissions(ws_.tool, stdfs::perms::owner_read | stdfs::perms::owner_write);
  const ProcessResult tool = RunProgram(ws_, {"--check"}, OneChannel());
  const std::string line = CheckLine(tool.out, "diagnostics tool");
  EXPECT_NE(line.find("its execute permission"), std::string::npos) << tool.out;
  EXPECT_EQ(line.find("crashed application's folder"), std::string::npos) << line;
}

}  // namespace
