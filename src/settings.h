// The run's settings: built-in defaults, then crashreport.ini beside the executable, then the
// environment (CRASHREPORT_ + the key in upper case), each overriding the one before.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/signature.h"

namespace crashreport {

struct Settings {
  std::string repository_root;
  std::string default_webhook_url;     // no built-in value: it holds a secret
  std::string automation_webhook_url;  // no built-in value: it holds a secret
  int http_timeout_seconds = 120;
  // Where undelivered work waits for a later run; empty when there is no outbox.
  std::string outbox_dir;
  int outbox_send_seconds = 15;  // the time one run spends sending the outbox
  // The log file; "" when there is none. Nothing until LoadSettings has read every source: then,
  // unless named, crashreport.log beside the outbox folder (in its parent folder), or in
  // <user state folder>/crashreport when the outbox is off.
  std::optional<std::string> log_file;
  // Crashes of one call stack grouped on the share: the base window in minutes (0: grouping off;
  // at most 360), the frames the signature counts (1 to 20), and the modules whose frames it
  // skips (see grouping/signature.h; empty: none).
  int group_window_minutes = 0;
  int group_frames = 5;
  std::string group_skip_frames = std::string(grouping::kDefaultSkipFrames);

  // What reading the settings met that is worth a warning but changes nothing: a `[section]`
  // line, a misspelled variable, a value that looks as if it held a comment. Each names where.
  std::vector<std::string> warnings;

  // The settings file read, "" when none; and the places where one was looked for.
  std::string file_read;
  std::vector<std::string> files_looked_for;

  // Where each setting's value came from, by key: "crashreport.ini line 3" or "environment".
  // A key not here has its built-in value.
  std::map<std::string, std::string, std::less<>> origin;

  // The origin of `key`'s value: "built in" when neither the file nor the environment set it.
  std::string Origin(std::string_view key) const;
};

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The built-in defaults. The outbox folder's comes from `env`: <user state folder>/crashreport/
// outbox (see platform::UserStateDir), or none when `env` names no such folder.
Settings DefaultSettings(const EnvLookup& env = {});

// The names of every setting, as crashreport.ini spells them (the environment variable is
// CRASHREPORT_ and the name in upper case).
std::vector<std::string> SettingNames();

// Reads `key = value` lines from `text` into `settings`; '#' and ';' start comments, blank lines
// are skipped. `text` is UTF-8, or UTF-16 (little or big endian) after its byte order mark, as
// Windows tools write it. Keys match whatever their case. A `[section]` line is ignored, with a
// warning in settings.warnings. Each malformed line, unknown key or key set again adds a message
// naming `file_name` and the line number to `problems` (a key set again names both lines; the
// last one counts); the rest of the file still counts. Each value set records its origin, the
// last element of `file_name` and the line: "crashreport.ini line 3".
void ReadSettingsText(const std::string& text, const std::string& file_name, Settings& settings,
                      std::vector<std::string>& problems);

// Defaults, then the file at `ini_path` if it exists, then the environment. An empty value, in
// the file or in the environment, turns the outbox or the log file off, and skips no frame for
// group_skip_frames; an empty variable leaves every other setting as it was. The log file, unless
// named, is then placed by the outbox.
Settings LoadSettings(const std::string& ini_path, const EnvLookup& env,
                      std::vector<std::string>& problems);

// A warning for each of the environment's variable `names` that begins with CRASHREPORT_ but is
// no setting's, naming the setting's variable closest to it (the fewest letters changed):
//   "CRASHREPORT_REPOSITRY_ROOT is not a setting and is ignored; did you mean
//    CRASHREPORT_REPOSITORY_ROOT?"
// Names are compared without regard to case, as Windows does.
std::vector<std::string> UnknownVariableWarnings(const std::vector<std::string>& names);

// Why a URL as written cannot be one: a blank ("a blank in it: a comment begins only at the start
// of a line"), a quote or a '#'; nothing when it has none.
std::optional<std::string> UrlTextProblem(std::string_view url);

// True when a URL's port (its digits, as ParseUrl gives them) is one a connection can use: none,
// or 1 to 65535.
bool PortInRange(std::string_view port);

// Why a webhook URL cannot be posted to, without repeating any of it (it holds a secret):
// "missing protocol scheme", "unsupported protocol scheme", "no host"; nothing when it can.
std::optional<std::string> WebhookUrlProblem(std::string_view url);

// A line for each webhook URL that is set but cannot be posted to, naming the setting and its
// origin, never the URL:
//   "default_webhook_url (crashreport.ini line 3) is not a valid URL: missing protocol scheme"
std::vector<std::string> InvalidWebhookUrls(const Settings& settings);

}  // namespace crashreport
