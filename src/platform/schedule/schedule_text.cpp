// The scheduled sender's entries as text, for each system's scheduler.
#include "platform/schedule/schedule_text.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::schedule {
namespace {

constexpr std::string_view kSendOutbox = "--send-outbox";
constexpr std::string_view kEnvFileOption = "--env-file";

// Exact match for XDG_STATE_HOME, or a name longer than 12 bytes that starts with "CRASHREPORT_",
// so "CRASHREPORT_" alone is refused. RecordedVariables and ParseEnvFile both rely on it, so an
// environment file can carry only names a sender records.
bool IsRecorded(std::string_view name) {
  return name == "XDG_STATE_HOME" || (name.size() > 12 && name.substr(0, 12) == "CRASHREPORT_");
}

// A tab passes; DEL and every byte below 0x20 fail. Bytes from 0x80 up pass, so UTF-8 paths and
// values stay writable.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

// The leading " # " makes the name a shell comment at the end of each crontab line, which IsOurs
// then matches as a suffix.
std::string CronMarker() { return " # " + std::string(kName); }

}  // namespace

// Keeps the matching pairs in the given order, then sorts them by name, then by value. The same
// environment in any order thus yields the same entry text, which Install compares against what it
// wrote before.
Variables RecordedVariables(const Variables& all) {
  Variables recorded;
  for (const auto& variable : all) {
    if (IsRecorded(variable.first)) recorded.push_back(variable);
  }
  std::sort(recorded.begin(), recorded.end());
  return recorded;
}

// Checks the program, then the folder, then each value in order, and reports only the first one
// found. Variable names are not checked.
std::optional<std::string> Unwritable(const Sender& sender) {
  if (HasControl(sender.program)) return "the program's path holds a control character";
  if (HasControl(sender.working_dir)) return "the working folder holds a control character";
  for (const auto& [name, value] : sender.env) {
    if (HasControl(value)) return name + " holds a control character";
  }
  return std::nullopt;
}

// ---- Windows ----

std::string TaskName(std::string_view user) {
  // Only bytes below 0x20 and the nine listed characters become '_'; bytes from 0x7f up are kept.
  // For example, "a:b" gives "crashreport-send-outbox-a_b".
  std::string name = std::string(kName) + "-";
  for (char c : user) {
    const bool refused = static_cast<unsigned char>(c) < 0x20 ||
                         std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    name.push_back(refused ? '_' : c);
  }
  return name;
}

// Only these five characters become entities; every other byte, control bytes included, is copied
// as is.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string WindowsArgument(std::string_view arg) {
  // A non-empty word with no blank, tab, newline, vertical tab or quote is returned unquoted, with
  // its backslashes kept literal.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  // Backslashes are counted and written only once the next character is known, since how they are
  // read depends on what follows them.
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more escapes the quote: two backslashes then a
    // quote become five backslashes and \". Before any other character the run is kept as it is.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string TaskXml(const Sender& sender) {
  // The escaped user is built once and used in both the logon trigger and the principal.
  const std::string user = XmlEscape(sender.user_id);
  // The settings reach the task through a file named on its command line: a task's action
  // cannot set variables, and no shell stands between the task and the program to misread a
  // value.
  const std::string arguments = std::string(kSendOutbox) + " " + std::string(kEnvFileOption) + " " +
                                WindowsArgument(sender.env_file);
  // The declaration says UTF-16 because Install writes these bytes through Utf16LeWithBom for
  // schtasks. The copy kept as the record stays UTF-8.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" "
         "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Sends what crashreport keeps in its outbox, at logon and every 15 "
         "minutes. Written by crashreport --schedule.</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "    </LogonTrigger>\n"
         "    <TimeTrigger>\n"
         "      <Repetition>\n"
         "        <Interval>PT15M</Interval>\n"
         "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
         "      </Repetition>\n"
         "      <StartBoundary>2000-01-01T00:00:00</StartBoundary>\n"
         "      <Enabled>true</Enabled>\n"
         "    </TimeTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" +
         user +
         "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         XmlEscape(sender.program) +
         "</Command>\n"
         "      <Arguments>" +
         XmlEscape(arguments) +
         "</Arguments>\n"
         "      <WorkingDirectory>" +
         XmlEscape(sender.working_dir) +
         "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

std::string Utf16LeWithBom(std::string_view utf8) {
  // The FF FE pair is the byte order mark. Each code unit then goes out low byte first.
  std::string out = "\xFF\xFE";
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Char c = DecodeUtf8(utf8, i);
    i += c.size;
    // Code points from 0x10000 up become a surrogate pair. For U+1F600, v = 0xF600, giving a high
    // unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
    if (c.code >= 0x10000) {
      const char32_t v = c.code - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(c.code);
    }
  }
  return out;
}

std::string EnvFileText(const Variables& env) {
  std::string text = "# Written by crashreport --schedule: the settings of the scheduled sender.\n";
  // Values are written raw. ParseEnvFile splits at the first '=', so a value holding '=' reads
  // back unchanged; one holding a line break would not, and Unwritable reports that case.
  for (const auto& [name, value] : env) text.append(name).append("=").append(value).append("\n");
  return text;
}

Result<Variables> ParseEnvFile(std::string_view text) {
  Variables env;
  std::size_t number = 0;
  while (!text.empty()) {
    // Lines are numbered from 1, with blank and comment lines counted, so an error's number
    // matches the line in the file.
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no newline left, end is npos and the whole rest is consumed, so a last line without
    // '\n' is still read.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // One trailing CR is dropped, so a file with CRLF endings reads the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string where = "line " + std::to_string(number) + ": ";
    if (equals == std::string_view::npos) return Error{where + "expected NAME=value"};
    // The name is not trimmed: " CRASHREPORT_X=1" fails with "line N:  CRASHREPORT_X is not a
    // setting of crashreport".
    const std::string name(line.substr(0, equals));
    if (!IsRecorded(name)) return Error{where + name + " is not a setting of crashreport"};
    env.emplace_back(name, std::string(line.substr(equals + 1)));
  }
  return env;
}

// ---- systemd ----

std::string SystemdQuote(std::string_view text, Dollar dollar) {
  std::string out = "\"";
  for (char c : text) {
    // For example, 50%$ with Dollar::doubled gives "50%%$$"; with Dollar::kept it gives "50%%$".
    if (c == '\\' || c == '"') {
      out.push_back('\\');
    } else if (c == '%' || (c == '$' && dollar == Dollar::doubled)) {
      out.push_back(c);
    }
    out.push_back(c);
  }
  return out + "\"";
}

std::string SystemdService(const Sender& sender) {
  std::string unit =
      "# Written by crashreport --schedule.\n"
      "[Unit]\n"
      "Description=crashreport: send what waits in the outbox\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "TimeoutStartSec=10min\n";
  // The working folder is taken as written, apart from specifiers; a quote would be part of it.
  std::string folder;
  for (char c : sender.working_dir) {
    if (c == '%') folder.push_back('%');
    folder.push_back(c);
  }
  unit += "WorkingDirectory=" + folder + "\n";
  for (const auto& [name, value] : sender.env) {
    std::string assignment = name;
    assignment += '=';
    assignment += value;
    // The whole NAME=value pair is quoted as one word. '$' is kept as it is, since only ExecStart
    // expands variables.
    unit += "Environment=" + SystemdQuote(assignment, Dollar::kept) + "\n";
  }
  unit += "ExecStart=" + SystemdQuote(sender.program, Dollar::doubled) + " " +
          std::string(kSendOutbox) + "\n";
  return unit;
}

// The timer names no unit, so it starts the service that shares its stem.
std::string SystemdTimer() {
  return "# Written by crashreport --schedule.\n"
         "[Unit]\n"
         "Description=crashreport: send what waits in the outbox, at logon and every 15 "
         "minutes\n"
         "\n"
         "[Timer]\n"
         "OnStartupSec=1min\n"
         "OnUnitActiveSec=15min\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

// ---- crontab ----

std::string CronShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // '\'' closes the quote, adds an escaped quote, then reopens the quote.
      out += "'\\''";
    } else if (c == '%') {
      out += "\\%";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string CrontabLines(const Sender& sender) {
  // If cd fails, && keeps the program from running in the wrong folder.
  std::string command = "cd " + CronShellQuote(sender.working_dir) + " &&";
  for (const auto& [name, value] : sender.env) {
    // Assignments placed before the program set the variables for that one command only.
    command += " " + name + "=" + CronShellQuote(value);
  }
  // Everything the sender says is in its log file; cron would mail it every 15 minutes.
  command += " " + CronShellQuote(sender.program) + " " + std::string(kSendOutbox) +
             " >/dev/null 2>&1" + CronMarker() + "\n";
  return "*/15 * * * * " + command + "@reboot " + command;
}

namespace {

template <class Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // An empty text visits nothing, and a final '\n' adds no empty last line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

bool IsOurs(std::string_view line) {
  // A CR is dropped first, so a crontab with CRLF endings still matches.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string marker = CronMarker();
  return line.size() >= marker.size() && line.substr(line.size() - marker.size()) == marker;
}

}  // namespace

// Every kept line gets a '\n', even a last one that had none. Merging the same `ours` again
// therefore yields the same text.
std::string MergeCrontab(std::string_view current, std::string_view ours) {
  std::string merged;
  ForEachLine(current, [&merged](std::string_view line) {
    if (IsOurs(line)) return;
    merged.append(line);
    merged.push_back('\n');
  });
  return merged + std::string(ours);
}

bool HasCrontabLines(std::string_view crontab) {
  bool found = false;
  // Once a match is found, || skips IsOurs for the remaining lines.
  ForEachLine(crontab, [&found](std::string_view line) { found = found || IsOurs(line); });
  return found;
}

}  // namespace platform::schedule
