// The scheduled sender's entries as text: the Task Scheduler definition, the systemd units and
// the crontab lines, with values that each scheduler's quoting must carry unchanged.
#include "platform/schedule/schedule_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace schedule = platform::schedule;

// Plain substring search, so a test fails only when a fragment is missing, whatever text surrounds
// it.
bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Each path holds a blank or '&' and the user id holds '<' and '>', so every value must pass XML
// escaping and the env file path argument quoting too; the percent reference in env must stay out
// of the task definition.
schedule::Sender WindowsSender() {
  schedule::Sender sender;
  sender.program = R"(C:\Studio & Co\Engine\Binaries\Win64\crashreport.exe)";
  sender.working_dir = R"(C:\Studio & Co\Game\Binaries\Win64)";
  sender.env_file = R"(C:\Users\j doe\AppData\Local\crashreport\scheduled-sender.env)";
  sender.user_id = R"(OFFICE\j<doe>)";
  sender.env = {{"CRASHREPORT_OUTBOX_DIR", "%LOCALAPPDATA%\\x"}};
  return sender;
}

TEST(ScheduleTextTest, TaskXmlHasTheTriggersTheSettingsAndTheEscapedAction) {
  const std::string xml = schedule::TaskXml(WindowsSender());
  // In these fragments '&' becomes &amp; and '<' &lt;; the env file path, which has a blank, is
  // wrapped in quotes that then show as &quot;, while the command path stands unquoted in its own
  // element.
  for (const char* piece : {
           "<LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>OFFICE\\j&lt;doe&gt;"
           "</UserId>",
           "<Interval>PT15M</Interval>",
           "<StopAtDurationEnd>false</StopAtDurationEnd>",
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
           "<StartWhenAvailable>true</StartWhenAvailable>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<ExecutionTimeLimit>PT10M</ExecutionTimeLimit>",
           "<LogonType>InteractiveToken</LogonType>",
           "<RunLevel>LeastPrivilege</RunLevel>",
           "<Command>C:\\Studio &amp; Co\\Engine\\Binaries\\Win64\\crashreport.exe</Command>",
           "<Arguments>--send-outbox --env-file &quot;C:\\Users\\j doe\\AppData\\Local\\"
           "crashreport\\scheduled-sender.env&quot;</Arguments>",
           "<WorkingDirectory>C:\\Studio &amp; Co\\Game\\Binaries\\Win64</WorkingDirectory>",
       }) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(Contains(xml, piece)) << xml;
  }
  // The repetition has no end, and no value of the environment is in the definition.
  EXPECT_FALSE(Contains(xml, "<Duration>"));
  EXPECT_FALSE(Contains(xml, "LOCALAPPDATA"));
}

TEST(ScheduleTextTest, XmlEscapeAndWindowsArgument) {
  EXPECT_EQ(schedule::XmlEscape(R"(a<b>&"c"'d)"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d");
  const struct {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\x y\)", R"("C:\x y\\")"},
      {R"(C:\x\"y)", R"("C:\x\\\"y")"},
      {R"(C:\no\blanks\)", R"(C:\no\blanks\)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(schedule::WindowsArgument(row.in), row.out);
  }
}

// Each of the nine characters in the second call becomes '_', so the seven between c and d give
// seven underscores.
TEST(ScheduleTextTest, TaskNameRefusesWhatATaskNameMayNotHold) {
  EXPECT_EQ(schedule::TaskName("jdoe"), "crashreport-send-outbox-jdoe");
  EXPECT_EQ(schedule::TaskName(R"(a\b/c:*?"<>|d)"), "crashreport-send-outbox-a_b_c_______d");
}

// The length 10 is given because the wanted bytes hold zeros, where a plain literal would stop:
// two for the mark, two each for 'a' and U+00E9, four for the pair.
TEST(ScheduleTextTest, Utf16LeWithBom) {
  // 'a', U+00E9, U+1F600 (a surrogate pair).
  EXPECT_EQ(schedule::Utf16LeWithBom("a\xC3\xA9\xF0\x9F\x98\x80"),
            std::string("\xFF\xFE"
                        "a\0\xE9\0\x3D\xD8\x00\xDE",
                        10));
}

TEST(ScheduleTextTest, EnvFileRoundTripsAndRefusesOtherVariables) {
  const schedule::Variables env = {{"CRASHREPORT_LOG_FILE", R"(C:\x "y" = 5% & z)"},
                                   {"XDG_STATE_HOME", "/s"}};
  // Writing the values out and parsing them back must give the same map, with quotes, '=', '%' and
  // '&' unchanged.
  platform::Result<schedule::Variables> back = schedule::ParseEnvFile(schedule::EnvFileText(env));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, env);
  const struct {
    std::string text, error;
  } bad[] = {
      {"PATH=C:\\evil\n", "line 1: PATH is not a setting of crashreport"},
      {"# c\n\nCRASHREPORT_X\n", "line 3: expected NAME=value"},
      {"CRASHREPORT_=x\n", "line 1: CRASHREPORT_ is not a setting of crashreport"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.text);
    platform::Result<schedule::Variables> parsed = schedule::ParseEnvFile(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text, row.error);
  }
}

// From this set only the CRASHREPORT_ variables and XDG_STATE_HOME are kept, an empty value still
// counts as set, and the result is in name order whatever the input order.
TEST(ScheduleTextTest, RecordedVariablesAreTheSettingsAndTheStateFolderSorted) {
  const schedule::Variables all = {{"PATH", "/bin"},
                                   {"CRASHREPORT_OUTBOX_DIR", "/o"},
                                   {"XDG_STATE_HOME", "/s"},
                                   {"XDG_CONFIG_HOME", "/c"},
                                   {"CRASHREPORT_LOG_FILE", ""}};
  const schedule::Variables want = {
      {"CRASHREPORT_LOG_FILE", ""}, {"CRASHREPORT_OUTBOX_DIR", "/o"}, {"XDG_STATE_HOME", "/s"}};
  EXPECT_EQ(schedule::RecordedVariables(all), want);
}

// A tab passes, but a line feed in a variable or a carriage return in the working folder is
// refused, and the message names the variable or field at fault.
TEST(ScheduleTextTest, UnwritableNamesAValueWithALineBreak) {
  schedule::Sender sender;
  sender.program = "/usr/bin/crashreport";
  sender.working_dir = "/home/j doe/game";
  sender.env = {{"CRASHREPORT_A", "tab\tis fine"}, {"CRASHREPORT_B", "x\ny"}};
  EXPECT_EQ(schedule::Unwritable(sender), "CRASHREPORT_B holds a control character");
  sender.env.pop_back();
  EXPECT_EQ(schedule::Unwritable(sender), std::nullopt);
  sender.working_dir = "/x\r";
  EXPECT_EQ(schedule::Unwritable(sender), "the working folder holds a control character");
}

// The wanted text shows '%' doubled everywhere and '$' doubled in ExecStart only, $HOME left as
// written inside Environment, and quotes and backslashes escaped in the quoted Environment value;
// WorkingDirectory keeps its blank unquoted.
TEST(ScheduleTextTest, SystemdUnitsQuoteSpecifiersQuotesAndDollars) {
  schedule::Sender sender;
  sender.program = "/opt/my $tools/100%/crash\"report";
  sender.working_dir = "/home/j doe/50% done";
  sender.env = {{"CRASHREPORT_LOG_FILE", R"(/l/a "b" \c $HOME 5%)"}};
  const std::string service = schedule::SystemdService(sender);
  EXPECT_TRUE(Contains(service, "\nWorkingDirectory=/home/j doe/50%% done\n")) << service;
  EXPECT_TRUE(Contains(service, R"(Environment="CRASHREPORT_LOG_FILE=/l/a \"b\" \\c $HOME 5%%")"))
      << service;
  EXPECT_TRUE(Contains(service, R"(ExecStart="/opt/my $$tools/100%%/crash\"report" --send-outbox)"))
      << service;
  EXPECT_TRUE(Contains(service, "\nType=oneshot\n"));
  // The timer takes no sender: it starts the service one minute after startup and then fifteen
  // minutes after each activation.
  const std::string timer = schedule::SystemdTimer();
  EXPECT_TRUE(Contains(timer, "\nOnStartupSec=1min\n"));
  EXPECT_TRUE(Contains(timer, "\nOnUnitActiveSec=15min\n"));
  EXPECT_TRUE(Contains(timer, "\nWantedBy=timers.target\n"));
}

// Every value goes in single quotes; an inner single quote closes them, adds an escaped quote and
// reopens, and '%' gets a backslash since cron would read it as a line break, while $, backticks
// and double quotes stay literal.
TEST(ScheduleTextTest, CronShellQuote) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"plain", "'plain'"},     {"", "''"},
      {"it's", R"('it'\''s')"}, {"5% & $HOME `x` \"q\"", R"('5\% & $HOME `x` "q"')"},
      {"a b;c#d", "'a b;c#d'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(schedule::CronShellQuote(row.in), row.out);
  }
}

TEST(ScheduleTextTest, CrontabLinesAndMerging) {
  schedule::Sender sender;
  sender.program = "/usr/bin/crashreport";
  sender.working_dir = "/srv/game dir";
  sender.env = {{"CRASHREPORT_OUTBOX_DIR", "/o'x"}};
  // The same command is written twice, every fifteen minutes and at reboot, each ending in the
  // marker comment that merging looks for.
  const std::string ours = schedule::CrontabLines(sender);
  const std::string command =
      R"(cd '/srv/game dir' && CRASHREPORT_OUTBOX_DIR='/o'\''x' '/usr/bin/crashreport' )"
      "--send-outbox >/dev/null 2>&1 # crashreport-send-outbox\n";
  EXPECT_EQ(ours, "*/15 * * * * " + command + "@reboot " + command);

  const std::string mine = "MAILTO=me\n0 1 * * * /usr/bin/nightly # not ours\n";
  // An older entry with another program path and a Windows line end still counts as ours, found by
  // its marker and dropped.
  const std::string old_ours =
      "*/15 * * * * /old/crashreport --send-outbox # crashreport-send-outbox\r\n";
  const struct {
    std::string name, current, merged;
  } rows[] = {
      {"empty", "", ours},
      {"the user's lines stay first", mine, mine + ours},
      {"no final line break", "0 1 * * * /usr/bin/x", "0 1 * * * /usr/bin/x\n" + ours},
      {"ours replaced wherever they are", old_ours + mine, mine + ours},
      {"already there", mine + ours, mine + ours},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(schedule::MergeCrontab(row.current, ours), row.merged);
    EXPECT_TRUE(schedule::HasCrontabLines(row.merged));
  }
  // Merging an empty set of our lines removes every marked line and leaves only the user's.
  EXPECT_EQ(schedule::MergeCrontab(old_ours + mine + ours, ""), mine);
  EXPECT_FALSE(schedule::HasCrontabLines(mine));
  // The marker only counts at the end of a line.
  EXPECT_FALSE(schedule::HasCrontabLines("# crashreport-send-outbox was here\n"));
}

}  // namespace
