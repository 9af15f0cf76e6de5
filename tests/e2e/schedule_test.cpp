// `crashreport --schedule` and `--unschedule` of the built program, against stand-ins for the
// schedulers' commands (tests/support/standin_scheduler.h); the Windows program against Wine's
// own schtasks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"
#include "standin_scheduler.h"

namespace {

namespace fs = std::filesystem;
using harness::ProcessResult;
using harness::RunProgram;
using harness::StandInScheduler;
using harness::Workspace;
using testutil::CheckLine;

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

bool AnyCallStarts(const std::vector<std::string>& calls, const std::string& start) {
  for (const std::string& call : calls) {
    if (call.rfind(start, 0) == 0) return true;
  }
  return false;
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::ProgramIsWindows()) GTEST_SKIP() << "the stand-ins are POSIX scripts";
  }
  harness::EnvChanges With(const StandInScheduler& scheduler, harness::EnvChanges more = {}) {
    harness::EnvChanges env = scheduler.Env();
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // A copy of the program elsewhere, as after it was moved.
  std::string MovedProgram() {
    const std::string program = ws_.root / "moved-place/crashreport";
    harness::MakeDirs(fs::path(program).parent_path().string());
    fs::copy_file(harness::ProgramCommand().back(), program);
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  Workspace ws_;
};

// A value that every scheduler's quoting must carry unchanged.
const std::string kHostile = "it's 5% & \"$HOME\" \\ `x` ; #y";

TEST_F(ScheduleTest, SystemdUserTimerOnceReplacedWhenMovedAndRemoved) {
  StandInScheduler scheduler(StandInScheduler::Kind::systemd);
  const auto env = With(scheduler, {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", kHostile}});
  const ProcessResult first = RunProgram(ws_, {"--schedule"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "scheduled: systemd user timer")) << first.out;
  // Names are shown, values never: a value may be a webhook's secret.
  EXPECT_TRUE(Contains(first.out, "CRASHREPORT_HTTP_TIMEOUT_SECONDS")) << first.out;
  EXPECT_FALSE(Contains(first.out, kHostile)) << first.out;

  const std::string service_path = scheduler.UnitFolder() + "/crashreport-send-outbox.service";
  const std::string service = harness::ReadFile(service_path);
  const std::string program = fs::canonical(harness::ProgramCommand().back()).string();
  EXPECT_TRUE(Contains(service, "ExecStart=\"" + program + "\" --send-outbox\n")) << service;
  EXPECT_TRUE(Contains(service, "WorkingDirectory=" + ws_.cwd + "\n")) << service;
  EXPECT_TRUE(Contains(service, "Environment=\"XDG_STATE_HOME=" + ws_.state + "\"\n")) << service;
  EXPECT_TRUE(Contains(service,
                       "Environment=\"CRASHREPORT_HTTP_TIMEOUT_SECONDS=it's 5%% & \\\"$HOME\\\" "
                       "\\\\ `x` ; #y\"\n"))
      << service;
  EXPECT_TRUE(Contains(harness::ReadFile(scheduler.UnitFolder() + "/crashreport-send-outbox.timer"),
                       "OnUnitActiveSec=15min"));
  const auto calls = scheduler.Calls();
  EXPECT_TRUE(AnyCallStarts(calls, "systemctl --user daemon-reload"));
  EXPECT_TRUE(AnyCallStarts(calls, "systemctl --user enable --now crashreport-send-outbox.timer"));

  // Twice changes nothing.
  scheduler.ForgetCalls();
  const ProcessResult second = RunProgram(ws_, {"--schedule"}, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(Contains(second.out, "already scheduled: systemd user timer")) << second.out;
  EXPECT_FALSE(AnyCallStarts(scheduler.Calls(), "systemctl --user enable"));
  EXPECT_FALSE(AnyCallStarts(scheduler.Calls(), "systemctl --user daemon-reload"));

  // --check sees it.
  const ProcessResult check = RunProgram(ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(check.out, "scheduled sender")
                .rfind("ok   scheduled sender: scheduled: "
                       "systemd user timer",
                       0),
            0u)
      << check.out;

  // The program moved: the entry is replaced and names the new place.
  const std::string moved = MovedProgram();
  const ProcessResult again = harness::RunProgramAt(moved, ws_, {"--schedule"}, env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "scheduled again")) << again.out;
  EXPECT_TRUE(Contains(harness::ReadFile(service_path), "ExecStart=\"" + moved + "\""));

  // Removed, and --check warns without failing.
  scheduler.ForgetCalls();
  const ProcessResult removed = RunProgram(ws_, {"--unschedule"}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_TRUE(Contains(removed.out, "unscheduled: systemd user timer")) << removed.out;
  EXPECT_FALSE(harness::Exists(service_path));
  EXPECT_TRUE(AnyCallStarts(scheduler.Calls(), "systemctl --user disable --now"));
  const ProcessResult after = RunProgram(ws_, {"--check"}, env);
  EXPECT_EQ(
      CheckLine(after.out, "scheduled sender").rfind("warn scheduled sender: not scheduled", 0), 0u)
      << after.out;
  const ProcessResult nothing = RunProgram(ws_, {"--unschedule"}, env);
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_TRUE(Contains(nothing.out, "not scheduled")) << nothing.out;
}

TEST_F(ScheduleTest, CrontabLinesKeepTheUsersOwnAndCarryHostileValues) {
  StandInScheduler scheduler(StandInScheduler::Kind::cron);
  const std::string own = "# my own jobs\n0 1 * * * /usr/bin/nightly-job\n";
  scheduler.SetCrontab(own);
  // The log file's name holds the hostile value: running the line shows that the sender got it.
  const std::string log_file = ws_.root / ("log " + kHostile);
  const auto env = With(scheduler, {{"CRASHREPORT_LOG_FILE", log_file}});
  const ProcessResult first = RunProgram(ws_, {"--schedule"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "scheduled: crontab runs")) << first.out;
  EXPECT_TRUE(Contains(first.out, "at boot and every 15 minutes")) << first.out;
  const std::string crontab = scheduler.Crontab();
  ASSERT_EQ(crontab.rfind(own, 0), 0u) << crontab;
  const std::string ours = crontab.substr(own.size());
  ASSERT_EQ(ours.rfind("*/15 * * * * ", 0), 0u) << crontab;
  EXPECT_TRUE(Contains(ours, "\n@reboot ")) << crontab;

  // Twice changes nothing: the crontab is read, not written.
  scheduler.ForgetCalls();
  const ProcessResult second = RunProgram(ws_, {"--schedule"}, env);
  EXPECT_TRUE(Contains(second.out, "already scheduled: crontab")) << second.out;
  EXPECT_EQ(scheduler.Calls(), std::vector<std::string>{"crontab -l"});
  EXPECT_EQ(scheduler.Crontab(), crontab);

  // The line run as cron runs it: an unescaped '%' ends the command, "\%" is a '%', and the
  // rest goes to /bin/sh with little in the environment.
  std::string line = ours.substr(std::string("*/15 * * * * ").size());
  line = line.substr(0, line.find('\n'));
  std::string command;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '%') continue;
    if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) break;
    command.push_back(line[i]);
  }
  const ProcessResult ran =
      harness::RunProcess({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + ws_.root.path(),
                           "/bin/sh", "-c", command},
                          "/");
  EXPECT_EQ(ran.exit_code, 0) << command << "\n" << ran.err;
  // The sender got the value whole, and expanded "$HOME" in it as every run expands a path
  // setting: the log is where that expansion points.
  std::string expanded = log_file;
  expanded.replace(expanded.find("$HOME"), 5, ws_.root.path());
  EXPECT_TRUE(harness::Exists(expanded)) << command;

  // Moved: our lines are replaced, the user's stay.
  const ProcessResult again = harness::RunProgramAt(MovedProgram(), ws_, {"--schedule"}, env);
  EXPECT_TRUE(Contains(again.out, "scheduled again")) << again.out;
  const std::string replaced = scheduler.Crontab();
  EXPECT_EQ(replaced.rfind(own, 0), 0u) << replaced;
  EXPECT_TRUE(Contains(replaced, "moved-place/crashreport")) << replaced;
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), '\n'), 4) << replaced;

  const ProcessResult check = RunProgram(ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(check.out, "scheduled sender").rfind("ok   ", 0), 0u) << check.out;

  const ProcessResult removed = RunProgram(ws_, {"--unschedule"}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(scheduler.Crontab(), own);
}

TEST_F(ScheduleTest, NoSchedulerSaysSoAndExits2AndCheckOnlyWarns) {
  StandInScheduler scheduler(StandInScheduler::Kind::none);
  const auto env = With(scheduler);
  for (const char* command : {"--schedule", "--unschedule"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = RunProgram(ws_, {command}, env);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(Contains(result.err, "no scheduler")) << result.err;
  }
  const ProcessResult check = RunProgram(ws_, {"--check"}, env);
  EXPECT_EQ(CheckLine(check.out, "scheduled sender")
                .rfind("warn scheduled sender: not known: no "
                       "scheduler",
                       0),
            0u)
      << check.out;
  EXPECT_FALSE(Contains(check.out, "FAIL scheduled sender")) << check.out;
}

TEST_F(ScheduleTest, AValueNoEntryCanHoldSchedulesNothing) {
  StandInScheduler scheduler(StandInScheduler::Kind::cron);
  const ProcessResult result = RunProgram(
      ws_, {"--schedule"}, With(scheduler, {{"CRASHREPORT_LOG_FILE", "/tmp/a\n* * * * * evil"}}));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(Contains(result.err, "CRASHREPORT_LOG_FILE holds a control character")) << result.err;
  EXPECT_EQ(scheduler.Crontab(), "");
  EXPECT_TRUE(scheduler.Calls().empty());
}

// The Windows program registers its task with Wine's schtasks, which stores no trigger or
// command; the definition it registered is kept beside its settings file, and the task's
// command line reads that file.
TEST(ScheduleWindowsTest, RegistersATaskThroughSchtasks) {
  if (!harness::ProgramIsWindows()) GTEST_SKIP() << "the Windows program only";
  Workspace ws;
  // Wine sets LOCALAPPDATA from the user's profile in its prefix, whatever it is given.
  const std::string local = harness::WinePrefix() + "/drive_c/users/jdoe/AppData/Local";
  const harness::EnvChanges env = {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "7"}};
  const ProcessResult first = RunProgram(ws, {"--schedule"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "scheduled")) << first.out;
  EXPECT_TRUE(Contains(first.out, "task crashreport-send-outbox-jdoe")) << first.out;
  const std::string xml = harness::ReadFile(local + "/crashreport/scheduled-sender.xml");
  const std::string settings = harness::ReadFile(local + "/crashreport/scheduled-sender.env");
  EXPECT_TRUE(Contains(xml, "<Interval>PT15M</Interval>")) << xml;
  EXPECT_TRUE(Contains(xml, "<WorkingDirectory>" + harness::ProgramPath(ws.cwd))) << xml;
  EXPECT_TRUE(Contains(xml, "--send-outbox --env-file")) << xml;
  EXPECT_TRUE(Contains(settings, "\nCRASHREPORT_HTTP_TIMEOUT_SECONDS=7\n")) << settings;

  const ProcessResult second = RunProgram(ws, {"--schedule"}, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(Contains(second.out, "already scheduled")) << second.out;

  // The task's command line: the settings come from the file, not from the environment.
  const ProcessResult sent =
      RunProgram(ws,
                 {"--send-outbox", "--env-file",
                  harness::ProgramPath(local + "/crashreport/scheduled-sender.env")},
                 {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "oops"}});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // The file's value won over the environment's, which would have been reported.
  EXPECT_EQ(sent.err.find("oops"), std::string::npos) << sent.err;

  const ProcessResult removed = RunProgram(ws, {"--unschedule"}, env);
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(harness::Exists(local + "/crashreport/scheduled-sender.xml"));
}

}  // namespace

namespace {

// The settings file a Windows task names with --env-file, read by --send-outbox on any system:
// its values win over the environment's, and it sets nothing but the program's settings.
TEST(ScheduleEnvFileTest, SendOutboxTakesTheSettingsOfAnEnvFile) {
  Workspace ws_;
  const std::string file = ws_.root / "scheduled-sender.env";
  const struct {
    std::string name, text;
    int exit_code;
    std::string err;  // a piece of standard error, or "" for none expected
  } rows[] = {
      {"the file's value wins", "# c\nCRASHREPORT_HTTP_TIMEOUT_SECONDS=7\n", 0, ""},
      {"another variable is refused", "PATH=/tmp/evil\r\n", 2,
       "line 1: PATH is not a setting of crashreport"},
      {"a line without a value", "CRASHREPORT_LOG_FILE\n", 2, "line 1: expected NAME=value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    harness::WriteFile(file, row.text);
    const ProcessResult sent =
        RunProgram(ws_, {"--send-outbox", "--env-file", harness::ProgramPath(file)},
                   {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "oops"}});
    EXPECT_EQ(sent.exit_code, row.exit_code) << sent.err;
    if (row.err.empty()) {
      EXPECT_EQ(sent.err.find("oops"), std::string::npos) << sent.err;
    } else {
      EXPECT_TRUE(Contains(sent.err, row.err)) << sent.err;
    }
  }
  const ProcessResult missing =
      RunProgram(ws_, {"--send-outbox", "--env-file", harness::ProgramPath(ws_.root / "none.env")});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(Contains(missing.err, "--env-file")) << missing.err;
}

}  // namespace
