// The run's settings: built-in defaults, then crashreport.ini, then the environment.
//
//   # a comment              ; another comment
//   repository_root = \\fileserver\crashes\CrashReportRepository
//   http_timeout_seconds = 30
//   outbox_dir =             (empty: no outbox)
//   log_file =               (empty: no log file)
//   group_window_minutes = 10
//   group_skip_frames =      (empty: no frame is skipped)
//
// Keys and values are trimmed of blanks; quotes are kept as written. A webhook URL holds a
// secret, so no message here ever repeats a value of a URL setting: it names the key only.
#include "settings.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/http/url.h"
#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"

namespace crashreport {
namespace path = platform::path;
namespace {

constexpr std::string_view kEnvPrefix = "CRASHREPORT_";
constexpr std::string_view kKeys[] = {"repository_root",
                                      "default_webhook_url",
                                      "automation_webhook_url",
                                      "http_timeout_seconds",
                                      "outbox_dir",
                                      "outbox_send_seconds",
                                      "log_file",
                                      "group_window_minutes",
                                      "group_frames",
                                      "group_skip_frames"};

constexpr std::string_view kLogFileName = "crashreport.log";

// The most a count of seconds may be: a day.
constexpr int kMaxSeconds = 86400;

// The longest base window of grouping (6 hours, the longest any window lasts), and the most
// frames a signature counts.
constexpr int kMaxGroupWindowMinutes = 360;
constexpr int kMaxGroupFrames = 20;

// Blanks around keys and values: a line of a file written on Windows ends in "\r" as well.
constexpr std::string_view kIniBlanks = " \t\r\f\v";

std::string_view TrimIni(std::string_view s) { return platform::Trim(s, kIniBlanks); }

// A key worth repeating in a message: letters, digits, '_', '-' and '.'. Anything else may be a
// pasted URL with its token, and is not echoed.
bool LooksLikeKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "30" => 30; "0", "-1", "1.5", " 3", "99999999999" => nothing.
std::optional<int> ParsePositiveInt(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;  // nine digits always fit in an int
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  return value;
}

// Sets a count of seconds from `value`, or leaves it as it was and says why in `problem`.
bool SetSeconds(std::string_view key, std::string_view value, int& setting, std::string& problem) {
  // All digits, but more than a day: too large, whatever its length.
  const bool digits = !value.empty() &&
                      value.find_first_not_of("0123456789") == std::string_view::npos &&
                      value.find_first_not_of('0') != std::string_view::npos;
  const std::optional<int> parsed = ParsePositiveInt(value);
  if (digits && (!parsed || *parsed > kMaxSeconds)) {
    problem = std::string(key) + " is too large: " + std::string(value) +
              " is more than the limit of " + std::to_string(kMaxSeconds) + " (a day); keeping " +
              std::to_string(setting);
    return false;
  }
  std::optional<int> seconds = parsed;
  if (!seconds) {
    problem = std::string(key) + " must be a positive whole number, not " + platform::Quote(value) +
              "; keeping " + std::to_string(setting);
    return false;
  }
  setting = *seconds;
  return true;
}

// Sets a whole number from `low` to `high` from `value`, or leaves it as it was and says why in
// `problem`: "group_frames must be a whole number from 1 to 20, not "50"; keeping 5".
bool SetInRange(std::string_view key, std::string_view value, int low, int high, int& setting,
                std::string& problem) {
  const bool digits = !value.empty() && value.size() <= 9 &&
                      value.find_first_not_of("0123456789") == std::string_view::npos;
  int parsed = 0;
  for (char c : digits ? value : std::string_view{}) parsed = parsed * 10 + (c - '0');
  if (!digits || parsed < low || parsed > high) {
    problem = std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not " + platform::Quote(value) + "; keeping " +
              std::to_string(setting);
    return false;
  }
  setting = parsed;
  return true;
}

// Sets `key` to `value`. A known key with a bad value gives the problem's text after `where`
// and leaves the setting as it was; nothing for an unknown key (the caller says so).
enum class Applied { ok, unknown_key, bad_value };
Applied Apply(std::string_view key, std::string_view value, Settings& settings,
              std::string& problem) {
  if (key == "repository_root") {
    if (value.empty()) {
      problem = "repository_root is empty; keeping " + platform::Quote(settings.repository_root);
      return Applied::bad_value;
    }
    settings.repository_root = std::string(value);
  } else if (key == "default_webhook_url") {
    settings.default_webhook_url = std::string(value);
  } else if (key == "automation_webhook_url") {
    settings.automation_webhook_url = std::string(value);
  } else if (key == "http_timeout_seconds") {
    if (!SetSeconds(key, value, settings.http_timeout_seconds, problem)) return Applied::bad_value;
  } else if (key == "outbox_dir") {
    settings.outbox_dir = std::string(value);  // empty: no outbox
  } else if (key == "outbox_send_seconds") {
    if (!SetSeconds(key, value, settings.outbox_send_seconds, problem)) return Applied::bad_value;
  } else if (key == "log_file") {
    settings.log_file = std::string(value);  // empty: no log file
  } else if (key == "group_window_minutes") {
    if (!SetInRange(key, value, 0, kMaxGroupWindowMinutes, settings.group_window_minutes,
                    problem)) {
      return Applied::bad_value;
    }
  } else if (key == "group_frames") {
    if (!SetInRange(key, value, 1, kMaxGroupFrames, settings.group_frames, problem)) {
      return Applied::bad_value;
    }
  } else if (key == "group_skip_frames") {
    settings.group_skip_frames = std::string(value);  // empty: no frame is skipped
  } else {
    return Applied::unknown_key;
  }
  return Applied::ok;
}

// True when a value holds what looks like a comment after it: " #" or " ;" (a tab too).
bool HoldsInlineComment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return true;
    }
  }
  return false;
}

std::string EnvName(std::string_view key) {
  std::string name(kEnvPrefix);
  for (char c : key) name.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c);
  return name;
}

// A setting as a problem with its value names it: its variable when the environment set it,
// else its key and where: "outbox_dir (crashreport.ini line 3)".
std::string PathSettingName(const Settings& settings, std::string_view key) {
  const std::string origin = settings.Origin(key);
  if (origin == "environment") return EnvName(key);
  return std::string(key) + " (" + origin + ")";
}

}  // namespace

std::string Settings::Origin(std::string_view key) const {
  const auto found = origin.find(key);
  return found == origin.end() ? "built in" : found->second;
}

Settings DefaultSettings(const EnvLookup& env) {
  Settings settings;
  settings.repository_root = CRASHREPORT_DEFAULT_REPOSITORY_ROOT;
  if (std::optional<std::string> state = platform::UserStateDir(env)) {
    settings.outbox_dir = platform::path::Join({*state, "crashreport", "outbox"});
  }
  return settings;
}

std::vector<std::string> SettingNames() { return {std::begin(kKeys), std::end(kKeys)}; }

void ReadSettingsText(const std::string& text, const std::string& file_name, Settings& settings,
                      std::vector<std::string>& problems) {
  // A byte order mark, as Windows tools write one: UTF-8, or UTF-16 (PowerShell's `>`).
  std::string decoded;
  std::string_view rest = text;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
    rest.remove_prefix(3);
  } else if (rest.substr(0, 2) == "\xFF\xFE" || rest.substr(0, 2) == "\xFE\xFF") {
    const auto order =
        rest[0] == '\xFF' ? platform::ByteOrder::little_endian : platform::ByteOrder::big_endian;
    std::optional<std::string> utf8 = platform::Utf16ToUtf8(rest.substr(2), order);
    if (!utf8) {
      problems.push_back(file_name +
                         ":1: not valid UTF-16 after its byte order mark; nothing read");
      return;
    }
    decoded = std::move(*utf8);
    rest = decoded;
  }
  const std::string shown_name = path::Base(file_name);
  std::map<std::string, int, std::less<>> set_on;  // the line that last set each key
  int line_number = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = TrimIni(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++line_number;

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    // A section header, as Windows settings files have them: the keys below it count as if it
    // were not there.
    if (line.front() == '[' && line.back() == ']') {
      settings.warnings.push_back(where + "the section line is ignored: every key counts, " +
                                  "whatever section it is under");
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view written =
        equals == std::string_view::npos ? std::string_view{} : TrimIni(line.substr(0, equals));
    if (!LooksLikeKey(written)) {
      problems.push_back(where + "expected key = value");
      continue;
    }
    // Keys match whatever their case, as in Windows settings files.
    const std::string key = platform::ToLowerAscii(written);
    std::string problem;
    const std::string_view value = TrimIni(line.substr(equals + 1));
    if (HoldsInlineComment(value)) {
      settings.warnings.push_back(where + key + "'s value holds \" #\" or \" ;\": a comment " +
                                  "begins only at the start of a line, so it is part of the value");
    }
    const Applied applied = Apply(key, value, settings, problem);
    // A key set again: the last value counts, and both lines are named. A refused value sets
    // nothing, and is reported on its own.
    if (applied == Applied::ok) {
      if (const auto earlier = set_on.find(key); earlier != set_on.end()) {
        problems.push_back(where + key + " is set twice, on lines " +
                           std::to_string(earlier->second) + " and " + std::to_string(line_number) +
                           "; the last one counts");
      }
      set_on[key] = line_number;
    }
    switch (applied) {
      case Applied::ok:
        settings.origin[key] = shown_name + " line " + std::to_string(line_number);
        break;
      case Applied::unknown_key:
        problems.push_back(where + "unknown setting " + platform::Quote(written));
        break;
      case Applied::bad_value:
        problems.push_back(where + problem);
        break;
    }
  }
}

Settings LoadSettings(const std::string& ini_path, const EnvLookup& env,
                      std::vector<std::string>& problems) {
  Settings settings = DefaultSettings(env);

  platform::Result<std::string> text =
      ini_path.empty() ? platform::Result<std::string>(
                             platform::Error{"no settings file", platform::ErrorKind::not_exist})
                       : platform::fs::ReadFile(ini_path);
  if (text) {
    ReadSettingsText(*text, ini_path, settings, problems);
  } else if (text.error().kind != platform::ErrorKind::not_exist) {
    problems.push_back(text.error().text);  // the file is optional; an unreadable one is not
  }

  for (std::string_view key : kKeys) {
    const std::string name = EnvName(key);
    std::optional<std::string> value = env ? env(name) : std::nullopt;
    // An empty variable counts as unset, so that `NAME= program` drops an override; but an
    // empty outbox folder or log file is how that is turned off, and an empty list of skipped
    // modules how every frame is counted.
    const bool empty_counts =
        key == "outbox_dir" || key == "log_file" || key == "group_skip_frames";
    if (!value || (TrimIni(*value).empty() && !empty_counts)) continue;
    std::string problem;
    if (HoldsInlineComment(*value)) {
      settings.warnings.push_back(name + " holds \" #\" or \" ;\": a comment begins only at " +
                                  "the start of a line, so it is part of the value");
    }
    if (Apply(key, TrimIni(*value), settings, problem) == Applied::bad_value) {
      problems.push_back(name);
      problems.back().append(": ").append(problem);
    } else {
      settings.origin[std::string(key)] = "environment";
    }
  }

  // The path settings may name variables ("%LOCALAPPDATA%\\crashreport", "~/state"): one that
  // is not set leaves the built-in value, and is a problem naming the setting.
  const Settings defaults = DefaultSettings(env);
  const struct {
    std::string_view key;
    std::string* value;
    const std::string* built_in;
  } paths[] = {{"repository_root", &settings.repository_root, &defaults.repository_root},
               {"outbox_dir", &settings.outbox_dir, &defaults.outbox_dir}};
  for (const auto& path_setting : paths) {
    if (!settings.origin.contains(path_setting.key)) continue;
    platform::Result<std::string> expanded = platform::ExpandVariables(*path_setting.value, env);
    if (expanded) {
      *path_setting.value = *expanded;
      continue;
    }
    problems.push_back(PathSettingName(settings, path_setting.key) + ": " + expanded.error().text +
                       "; keeping the built-in value");
    *path_setting.value = *path_setting.built_in;
    settings.origin.erase(settings.origin.find(path_setting.key));
  }
  if (settings.log_file && settings.origin.contains("log_file")) {
    platform::Result<std::string> expanded = platform::ExpandVariables(*settings.log_file, env);
    if (expanded) {
      settings.log_file = *expanded;
    } else {
      problems.push_back(PathSettingName(settings, "log_file") + ": " + expanded.error().text +
                         "; keeping the built-in value");
      settings.log_file.reset();
      settings.origin.erase(settings.origin.find("log_file"));
    }
  }

  // The log file, unless named: beside the outbox folder, in the same state folder; with the
  // outbox off, where the outbox would be by default.
  if (!settings.log_file) {
    if (!settings.outbox_dir.empty()) {
      settings.log_file = platform::path::Join(
          {platform::path::Dir(settings.outbox_dir), std::string(kLogFileName)});
    } else if (std::optional<std::string> state = platform::UserStateDir(env)) {
      settings.log_file = platform::path::Join({*state, "crashreport", std::string(kLogFileName)});
    } else {
      settings.log_file = "";
    }
  }
  return settings;
}

namespace {

// The number of letters to insert, remove or change to make `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> UnknownVariableWarnings(const std::vector<std::string>& names) {
  std::vector<std::string> known;
  for (std::string_view key : kKeys) known.push_back(EnvName(key));
  std::vector<std::string> warnings;
  for (const std::string& name : names) {
    std::string upper = name;
    for (char& c : upper) c = platform::ToUpperAscii(c);
    if (upper.rfind(kEnvPrefix, 0) != 0) continue;
    if (std::find(known.begin(), known.end(), upper) != known.end()) continue;
    const auto closest =
        std::min_element(known.begin(), known.end(), [&](const auto& a, const auto& b) {
          return EditDistance(upper, a) < EditDistance(upper, b);
        });
    warnings.push_back((LooksLikeKey(name) ? name : std::string(kEnvPrefix) + "…") +
                       " is not a setting and is ignored; did you mean " + *closest + "?");
  }
  return warnings;
}

bool PortInRange(std::string_view port) {
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

std::optional<std::string> UrlTextProblem(std::string_view url) {
  if (url.find_first_of(" \t") != std::string_view::npos) {
    return "it holds a blank (a comment begins only at the start of a line)";
  }
  if (url.find_first_of("\"'") != std::string_view::npos) {
    return "it holds a quote (quotes are taken as written)";
  }
  if (url.find('#') != std::string_view::npos) return "it holds a '#' (a webhook URL has none)";
  return std::nullopt;
}

std::optional<std::string> WebhookUrlProblem(std::string_view url) {
  if (std::optional<std::string> text = UrlTextProblem(url)) return text;
  platform::http::Url parsed;
  if (auto failure = platform::http::ParseUrl(url, parsed)) return failure->reason;
  if (parsed.scheme.empty()) return "missing protocol scheme";
  if (parsed.scheme != "http" && parsed.scheme != "https") return "unsupported protocol scheme";
  if (!parsed.has_authority || parsed.host.empty()) return "no host";
  if (!PortInRange(parsed.port)) return "invalid port after host";
  return std::nullopt;
}

std::vector<std::string> InvalidWebhookUrls(const Settings& settings) {
  std::vector<std::string> lines;
  const std::pair<std::string_view, const std::string*> urls[] = {
      {"default_webhook_url", &settings.default_webhook_url},
      {"automation_webhook_url", &settings.automation_webhook_url}};
  for (const auto& [key, url] : urls) {
    if (url->empty()) continue;
    if (std::optional<std::string> problem = WebhookUrlProblem(*url)) {
      lines.push_back(std::string(key) + " (" + settings.Origin(key) +
                      ") is not a valid URL: " + *problem);
    }
  }
  return lines;
}

}  // namespace crashreport
