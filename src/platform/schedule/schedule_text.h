// The scheduled sender's entries as text: the Task Scheduler definition on Windows, the systemd
// user units and the crontab lines elsewhere. Pure functions of their inputs, so that every
// system's entry is tested on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::schedule {

// The name of the entry: the systemd units' stem, the crontab lines' marker, and the start of
// the Windows task's name.
inline constexpr std::string_view kName = "crashreport-send-outbox";

using Variables = std::vector<std::pair<std::string, std::string>>;

// What the scheduled sender runs, where, and with which settings.
struct Sender {
  std::string program;      // the program's full path
  std::string working_dir;  // the working folder when it was scheduled
  Variables env;            // the recorded variables (RecordedVariables)
  std::string env_file;     // Windows: the file that holds `env` for the task
  std::string user_id;      // Windows: the user whose logon starts it ("OFFICE\jdoe")
};

// The variables a sender records, as `all` has them, sorted by name: every CRASHREPORT_* and
// XDG_STATE_HOME, so that the sender reads the same settings and the same outbox.
Variables RecordedVariables(const Variables& all);

// Why the sender cannot be written down, or nothing: a value with a line break or another
// control character (a tab excepted) that no entry could carry unchanged.
//   CRASHREPORT_LOG_FILE="a\nb"   => "CRASHREPORT_LOG_FILE holds a control character"
std::optional<std::string> Unwritable(const Sender& sender);

// ---- Windows: Task Scheduler ----

// The task's name for `user`: kName, '-', the user name with any character a task name may not
// hold (\ / : * ? " < > | and controls) as '_'.   "jdoe" => "crashreport-send-outbox-jdoe"
std::string TaskName(std::string_view user);

// Text for XML content and attributes: & < > " ' as entities.   a<b => a&lt;b
std::string XmlEscape(std::string_view text);

// One argument as the started program's command-line parser reads it back (quoted when it
// holds a blank, tab or quote, or is empty).   C:\a b\ => "C:\a b\\"
std::string WindowsArgument(std::string_view arg);

// The task's XML definition: a logon trigger for `user_id`, a trigger repeating every 15
// minutes for ever, running on batteries, started when a time was missed, a new instance
// ignored while one runs, stopped after 10 minutes; it runs `program --send-outbox --env-file
// <env_file>` in `working_dir`, with the user's rights and no elevation.
std::string TaskXml(const Sender& sender);

// UTF-8 as UTF-16 little-endian bytes after a byte order mark, as schtasks reads a definition.
std::string Utf16LeWithBom(std::string_view utf8);

// The environment file a Windows task reads with --env-file: a comment, then NAME=value lines.
std::string EnvFileText(const Variables& env);

// The variables of an environment file. Blank lines and '#' comments are skipped. An error
// names the line: one without '=', or a name that a sender does not record (so that the file
// can never set PATH or the like).
Result<Variables> ParseEnvFile(std::string_view text);

// ---- Linux: systemd user units ----

// A word for a unit file, in double quotes: \ and " escaped with '\', '%' doubled (specifiers),
// and with `dollar` as Dollar::doubled, '$' doubled (ExecStart's variable expansion).
enum class Dollar { kept, doubled };
std::string SystemdQuote(std::string_view text, Dollar dollar);

// The service (a oneshot run of `program --send-outbox` in `working_dir`, with an Environment=
// line for each recorded variable) and the timer (once the user's manager starts, which is at
// logon, then every 15 minutes).
std::string SystemdService(const Sender& sender);
std::string SystemdTimer();

// ---- Linux: crontab ----

// A word for cron's /bin/sh: in single quotes, a quote as '\'', and '%' as \% (which cron
// would otherwise turn into a line break).   it's 5% => 'it'\''s 5\%'
std::string CronShellQuote(std::string_view text);

// The sender's two crontab lines (every 15 minutes, and at boot), each ending in the marker
// " # crashreport-send-outbox".
std::string CrontabLines(const Sender& sender);

// `current` with every line that ends in the marker taken out and `ours` added at the end.
std::string MergeCrontab(std::string_view current, std::string_view ours);

// True when a line of `crontab` ends in the marker.
bool HasCrontabLines(std::string_view crontab);

}  // namespace platform::schedule
