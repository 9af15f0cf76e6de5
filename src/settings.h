// The run's settings: built-in defaults, then crashreport.ini beside the executable, then the
// environment (CRASHREPORT_ + the key in upper case), each overriding the one before.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// are skipped. Each malformed line or unknown key adds a message naming `file_name` and the line
// number to `problems`; the rest of the file still counts.
void ReadSettingsText(const std::string& text, const std::string& file_name, Settings& settings,
                      std::vector<std::string>& problems);

// Defaults, then the file at `ini_path` if it exists, then the environment. An empty value, in
// the file or in the environment, turns the outbox or the log file off; an empty variable leaves
// every other setting as it was. The log file, unless named, is then placed by the outbox.
Settings LoadSettings(const std::string& ini_path, const EnvLookup& env,
                      std::vector<std::string>& problems);

}  // namespace crashreport
