/*
 * Checks how settings are built up. DefaultSettings gives the built-in values; ReadSettingsText
 * applies an INI text over a Settings and appends numbered problems; LoadSettings reads the file
 * and then the environment through a lookup function, so a variable wins over the file and the
 * file over the built-in value. Settings records where each value came from, read back through
 * Origin, and keeps warnings for text that was taken but may not mean what it seems. LoadSettings
 * is always given a fake lookup here, and the tests check that no message repeats a webhook URL.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/text.h"
#include "scoped_temp_dir.h"

namespace crashreport {
namespace {

namespace stdfs = std::filesystem;

// Only a fake host: the tests never send anything anywhere.
constexpr char kSecretUrl[] = "https://hooks.example.invalid/services/T000/B000/SECRETTOKEN";

TEST(SettingsTest, Defaults) {
  const Settings s = DefaultSettings();
  EXPECT_FALSE(s.repository_root.empty());
  EXPECT_NE(s.repository_root.find("CrashReportRepository"), std::string::npos);
  EXPECT_EQ(s.default_webhook_url, "");
  EXPECT_EQ(s.automation_webhook_url, "");
  EXPECT_EQ(s.http_timeout_seconds, 120);
  EXPECT_EQ(s.outbox_send_seconds, 15);
  // Without an environment there is no user state folder, so no outbox.
  EXPECT_EQ(s.outbox_dir, "");
  // Grouping is off.
  EXPECT_EQ(s.group_window_minutes, 0);
  EXPECT_EQ(s.group_frames, 5);
  EXPECT_EQ(s.group_skip_frames, "ntdll,kernelbase,kernel32,ucrtbase*,vcruntime*,msvcp*,msvcrt");
}

// Only repository_root, the two webhook URLs and the timeout of want are compared, so its other
// fields need not be set.
struct TextCase {
  std::string name;
  std::string text;
  Settings want;
  std::vector<std::string> want_problems;
};

// Sets just the four fields the text cases compare.
Settings With(std::string root, std::string default_url, std::string automation_url, int timeout) {
  Settings settings;
  settings.repository_root = std::move(root);
  settings.default_webhook_url = std::move(default_url);
  settings.automation_webhook_url = std::move(automation_url);
  settings.http_timeout_seconds = timeout;
  return settings;
}

TEST(SettingsTest, ReadSettingsText) {
  // The built-in root, wanted wherever a case leaves repository_root unset or refuses its value.
  const std::string d = DefaultSettings().repository_root;
  const TextCase cases[] = {
      {"every key, with comments, blank lines and blanks around",
       "# the repository\n"
       "; another comment\n"
       "\n"
       "  repository_root   =  \\\\srv\\share\\CrashReportRepository  \n"
       "default_webhook_url=http://127.0.0.1:9/default\n"
       "\tautomation_webhook_url\t=\thttp://127.0.0.1:9/automation\t\n"
       "http_timeout_seconds = 30\n",
       With(R"(\\srv\share\CrashReportRepository)", "http://127.0.0.1:9/default",
            "http://127.0.0.1:9/automation", 30),
       {}},

      {"Windows line ends and a byte order mark",
       "\xEF\xBB\xBFrepository_root = C:\\Repo\r\nhttp_timeout_seconds = 7\r\n",
       With(R"(C:\Repo)", "", "", 7),
       {}},

      {"no line end at the end of the file", "http_timeout_seconds = 9", With(d, "", "", 9), {}},

      {"quotes are kept as written; '=' and '#' inside a value too",
       "repository_root = \"/srv/with space\"\n"
       "default_webhook_url = http://127.0.0.1:9/hook?a=b#frag\n",
       With("\"/srv/with space\"", "http://127.0.0.1:9/hook?a=b#frag", "", 120),
       {}},

      {"the last of a repeated key wins, and the repeat is reported with both lines",
       "http_timeout_seconds = 5\n# note\nhttp_timeout_seconds = 6\ndefault_webhook_url = "
       "http://127.0.0.1:9/a\ndefault_webhook_url = http://127.0.0.1:9/b\n"
       "http_timeout_seconds = 7\n",
       With(d, "http://127.0.0.1:9/b", "", 7),
       {"f.ini:3: http_timeout_seconds is set twice, on lines 1 and 3; the last one counts",
        "f.ini:5: default_webhook_url is set twice, on lines 4 and 5; the last one counts",
        "f.ini:6: http_timeout_seconds is set twice, on lines 3 and 6; the last one counts"}},

      {"unknown keys and malformed lines are reported; the rest still counts",
       "foo = 1\n"
       "repository_root = /a\n"
       "just some words\n"
       "= value\n"
       "[section\n"
       "Repository_Roots = /b\n"
       "http_timeout_seconds = 11\n",
       With("/a", "", "", 11),
       {R"(f.ini:1: unknown setting "foo")", "f.ini:3: expected key = value",
        "f.ini:4: expected key = value", "f.ini:5: expected key = value",
        R"(f.ini:6: unknown setting "Repository_Roots")"}},

      {"keys match whatever their case; a key set twice in two cases is set twice",
       "Repository_Root = /a\nHTTP_TIMEOUT_SECONDS = 12\nrepository_root = /b\n",
       With("/b", "", "", 12),
       {"f.ini:3: repository_root is set twice, on lines 1 and 3; the last one counts"}},

      {"a timeout that is not a positive whole number keeps the default",
       "http_timeout_seconds = 0\n"
       "http_timeout_seconds = -5\n"
       "http_timeout_seconds = 1.5\n"
       "http_timeout_seconds = abc\n"
       "http_timeout_seconds = 99999999999\n"
       "http_timeout_seconds =\n"
       "http_timeout_seconds = +3\n"
       "http_timeout_seconds = 2147483647\n"
       "http_timeout_seconds = 86401\n",
       With(d, "", "", 120),
       {R"(f.ini:1: http_timeout_seconds must be a positive whole number, not "0"; keeping 120)",
        R"(f.ini:2: http_timeout_seconds must be a positive whole number, not "-5"; keeping 120)",
        R"(f.ini:3: http_timeout_seconds must be a positive whole number, not "1.5"; keeping 120)",
        R"(f.ini:4: http_timeout_seconds must be a positive whole number, not "abc"; keeping 120)",
        "f.ini:5: http_timeout_seconds is too large: 99999999999 is more than the limit of 86400 "
        "(a day); keeping 120",
        R"(f.ini:6: http_timeout_seconds must be a positive whole number, not ""; keeping 120)",
        R"(f.ini:7: http_timeout_seconds must be a positive whole number, not "+3"; keeping 120)",
        "f.ini:8: http_timeout_seconds is too large: 2147483647 is more than the limit of 86400 "
        "(a day); keeping 120",
        "f.ini:9: http_timeout_seconds is too large: 86401 is more than the limit of 86400 (a "
        "day); keeping 120"}},

      {"an empty repository root is refused",
       "repository_root =\n",
       With(d, "", "", 120),
       {"f.ini:1: repository_root is empty; keeping " + platform::Quote(d)}},

      {"an empty webhook URL clears it", "default_webhook_url = \n", With(d, "", "", 120), {}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the built-in values, so a refused line leaves them standing.
    Settings s = DefaultSettings();
    std::vector<std::string> problems;
    // The file name is used only in messages, before each line number.
    ReadSettingsText(c.text, "f.ini", s, problems);
    EXPECT_EQ(s.repository_root, c.want.repository_root);
    EXPECT_EQ(s.default_webhook_url, c.want.default_webhook_url);
    EXPECT_EQ(s.automation_webhook_url, c.want.automation_webhook_url);
    EXPECT_EQ(s.http_timeout_seconds, c.want.http_timeout_seconds);
    // Problems are compared in order, so they must come out in line order.
    EXPECT_EQ(problems, c.want_problems);
  }
}

// UTF-16 with its byte order mark, as PowerShell writes a file, reads as UTF-8 does; a section
// line is ignored with a warning, and the keys under it count.
TEST(SettingsTest, ReadsTheEncodingsAndSectionsWindowsWrites) {
  // CRLF line ends, a section line, a key in mixed case and one non-ASCII letter, which must read
  // the same in all four encodings below.
  const std::string ini =
      "[crashreport]\r\nRepository_Root = D:\\Cr\xC3\xA4shes\r\nhttp_timeout_seconds = 31\r\n";
  // `ini` as UTF-16: every character here is below U+0100 but the a-umlaut.
  const auto utf16 = [&](bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (std::size_t i = 0; i < ini.size(); ++i) {
      char high = '\0';
      char low = ini[i];
      // The two-byte UTF-8 form of the a-umlaut becomes the single unit 0x00E4, and its second
      // byte is skipped.
      if (ini.compare(i, 2, "\xC3\xA4") == 0) {
        low = '\xE4';
        ++i;
      }
      // Little endian puts the low byte first; the high byte is zero for every unit.
      out += little ? std::string{low, high} : std::string{high, low};
    }
    return out;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"UTF-8", ini},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + ini},
      {"UTF-16 little endian", utf16(true)},
      {"UTF-16 big endian", utf16(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = DefaultSettings();
    std::vector<std::string> problems;
    ReadSettingsText(c.text, "f.ini", s, problems);
    EXPECT_EQ(s.repository_root, "D:\\Cr\xC3\xA4shes");
    EXPECT_EQ(s.http_timeout_seconds, 31);
    EXPECT_EQ(s.Origin("repository_root"), "f.ini line 2");
    // A section line is a warning held in s.warnings, not a problem.
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(s.warnings,
              std::vector<std::string>{"f.ini:1: the section line is ignored: every key counts, "
                                       "whatever section it is under"});
  }

  // UTF-16 cut in the middle of a unit, or with half a surrogate pair, is read as nothing.
  for (const std::string& bad : {std::string("\xFF\xFEk\0="), std::string("\xFF\xFE\x3D\xD8k\0")}) {
    Settings s = DefaultSettings();
    std::vector<std::string> problems;
    ReadSettingsText(bad, "f.ini", s, problems);
    EXPECT_EQ(problems, std::vector<std::string>{
                            "f.ini:1: not valid UTF-16 after its byte order mark; nothing read"});
  }
}

// A CRASHREPORT_ variable that is no setting's is named, with the closest setting's variable.
TEST(SettingsTest, UnknownVariableWarnings) {
  // In these rows a name without the CRASHREPORT_ prefix, or the bare word without its underscore,
  // gives no warning; case is ignored when matching a known name, so the lower-case misspelling is
  // still named and the mixed-case right name passes.
  const struct {
    std::string name;
    std::string want;  // "" when no warning
  } cases[] = {
      {"CRASHREPORT_REPOSITRY_ROOT", "CRASHREPORT_REPOSITORY_ROOT"},
      {"CRASHREPORT_DEFAULT_WEBHOOK", "CRASHREPORT_DEFAULT_WEBHOOK_URL"},
      {"CRASHREPORT_AUTOMATON_WEBHOOK_URL", "CRASHREPORT_AUTOMATION_WEBHOOK_URL"},
      {"CRASHREPORT_TIMEOUT_SECONDS", "CRASHREPORT_HTTP_TIMEOUT_SECONDS"},
      {"CRASHREPORT_LOGFILE", "CRASHREPORT_LOG_FILE"},
      {"crashreport_outbox", "CRASHREPORT_OUTBOX_DIR"},
      {"CRASHREPORT_REPOSITORY_ROOT", ""},
      {"Crashreport_Log_File", ""},  // the same name to Windows
      {"CRASHREPORT", ""},
      {"HOME", ""},
      {"XCRASHREPORT_LOG_FILE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One name is passed at a time; the result holds one warning per unknown name.
    const std::vector<std::string> got = UnknownVariableWarnings({c.name});
    if (c.want.empty()) {
      EXPECT_EQ(got, std::vector<std::string>{});
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.name +
                                              " is not a setting and is ignored; did "
                                              "you mean " +
                                              c.want + "?"});
    }
  }
}

// A webhook URL is a secret: a message may name the key, never repeat the value.
TEST(SettingsTest, ProblemsNeverRepeatAWebhookUrl) {
  const std::string secret = kSecretUrl;
  const std::string text = secret + "\n" +                            // a URL pasted alone
                           secret + "?x=1\n" +                        // with a '=' inside
                           "webhook = " + secret + "\n" +             // under a wrong key
                           "default_webhook_url " + secret + "\n" +   // no '='
                           "default_webhook_url = " + secret + "\n";  // right: no message
  Settings s = DefaultSettings();
  std::vector<std::string> problems;
  ReadSettingsText(text, "crashreport.ini", s, problems);
  EXPECT_EQ(problems, (std::vector<std::string>{"crashreport.ini:1: expected key = value",
                                                "crashreport.ini:2: expected key = value",
                                                R"(crashreport.ini:3: unknown setting "webhook")",
                                                "crashreport.ini:4: expected key = value"}));
  // Checks every message for the token, whatever its wording.
  for (const std::string& p : problems) EXPECT_EQ(p.find("SECRETTOKEN"), std::string::npos) << p;
  // The well-formed line still sets the URL, with no message.
  EXPECT_EQ(s.default_webhook_url, secret);
}

using ScopedTempDir = testutil::ScopedTempDir;

// Each value records where it came from; a webhook URL that cannot be posted to is named with
// that origin, and never repeated.
TEST(SettingsTest, OriginsAndInvalidWebhookUrls) {
  ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  // The file's timeout of 0 is refused, so that setting keeps the built-in value and its origin
  // says so.
  std::ofstream(ini) << "# settings\n"
                        "repository_root = /from/file\n"
                        "default_webhook_url = hooks.example.invalid/services/SECRETTOKEN\n"
                        "http_timeout_seconds = 0\n";
  std::vector<std::string> problems;
  const Settings s = LoadSettings(
      ini,
      [](const std::string& name) -> std::optional<std::string> {
        // '%zz' is not a valid percent escape, which gives the "invalid URL escape" reason.
        if (name == "CRASHREPORT_AUTOMATION_WEBHOOK_URL") return "https://h/a%zz/SECRETTOKEN";
        return std::nullopt;
      },
      problems);
  // A file value's origin is the file name and line, a variable's is "environment", and a value
  // never set or refused is "built in".
  EXPECT_EQ(s.Origin("repository_root"), "crashreport.ini line 2");
  EXPECT_EQ(s.Origin("default_webhook_url"), "crashreport.ini line 3");
  EXPECT_EQ(s.Origin("automation_webhook_url"), "environment");
  EXPECT_EQ(s.Origin("http_timeout_seconds"), "built in");  // the file's value was refused
  EXPECT_EQ(s.Origin("outbox_send_seconds"), "built in");
  // One message per unusable URL, default before automation, naming the key, its origin and the
  // reason from WebhookUrlProblem, never the URL.
  const std::vector<std::string> invalid = InvalidWebhookUrls(s);
  EXPECT_EQ(invalid, (std::vector<std::string>{
                         "default_webhook_url (crashreport.ini line 3) is not a valid URL: "
                         "missing protocol scheme",
                         "automation_webhook_url (environment) is not a valid URL: invalid URL "
                         "escape"}));
}

// nullopt means the URL can be posted to. Port 65535 is accepted and 65536 refused; an inner blank
// or trailing tab is refused because a comment begins only at the start of a line, so the text was
// kept whole.
TEST(SettingsTest, WebhookUrlProblem) {
  const struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://hooks.example.invalid/services/T/B/X", std::nullopt},
      {"http://127.0.0.1:9/hook", std::nullopt},
      {"hooks.example.invalid/services/T/B/X", "missing protocol scheme"},
      {"ftp://hooks.example.invalid/x", "unsupported protocol scheme"},
      {"https:///x", "no host"},
      {"https://h:8x0/x", "invalid port after host"},
      {"https://h/services/X   # production",
       "it holds a blank (a comment begins only at the start of a line)"},
      {"https://h/services/X\t", "it holds a blank (a comment begins only at the start of a line)"},
      {"\"https://h/services/X\"", "it holds a quote (quotes are taken as written)"},
      {"https://h/services/X#production", "it holds a '#' (a webhook URL has none)"},
      {"https://h:65535/x", std::nullopt},
      {"https://h:65536/x", "invalid port after host"},
      {"https://h:99999999/x", "invalid port after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebhookUrlProblem(c.url), c.want);
  }
}

// The map is moved into the lambda, so the lookup outlives the argument. A name not in the map is
// unset; a name mapped to an empty string comes back as set, which the outbox and log settings
// treat differently from unset.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A value that seems to hold a comment after it is taken whole, with a warning.
TEST(SettingsTest, AValueWithWhatLooksLikeACommentIsWarnedOf) {
  // A blank then '#' or ';' is warned of, a tab counting as a blank; without the blank it is plain
  // text, and a line starting with '#' is a comment with nothing to warn of.
  const struct {
    std::string line;
    bool warns;
  } cases[] = {
      {"repository_root = /srv/crashes   # the share", true},
      {"repository_root = /srv/crashes ; the share", true},
      {"repository_root = /srv/crashes\t# the share", true},
      {"repository_root = /srv/crashes#1", false},
      {"repository_root = /srv/crashes;1", false},
      {"# repository_root = /srv/crashes # the share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Settings s = DefaultSettings();
    std::vector<std::string> problems;
    ReadSettingsText(c.line + "\n", "f.ini", s, problems);
    // A warning is no problem: problems stay empty even when the warning is given.
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(s.warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(s.warnings[0],
                "f.ini:1: repository_root's value holds \" #\" or \" ;\": a "
                "comment begins only at the start of a line, so it is part of the "
                "value");
    }
  }
}

// The path settings name variables; one that is not set leaves the built-in value and is a
// problem naming the setting.
TEST(LoadSettingsTest, PathSettingsExpandVariables) {
  // Probes whether this system expands $NAME before running the POSIX-style cases.
  const auto dollar = platform::ExpandVariables(
      "$X", [](const std::string&) { return std::optional<std::string>("x"); });
  if (!dollar || *dollar != "x") {
    GTEST_SKIP() << "this system expands %NAME% only: its names are in ExpandVariablesWin, and "
                    "the settings file's in the end-to-end settings tests";
  }
  testutil::ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  // Three forms: $NAME, a leading ~ read from HOME, and ${NAME}.
  std::ofstream(ini)
      << ("repository_root = $SHARE/CrashReportRepository\n"
          "outbox_dir = ~/box\n"
          "log_file = ${STATE}/cr.log\n");
  std::vector<std::string> problems;
  const Settings s = LoadSettings(
      ini, FakeEnv({{"HOME", "/home/jdoe"}, {"SHARE", "/mnt/share"}, {"STATE", "/st"}}), problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(s.repository_root, "/mnt/share/CrashReportRepository");
  EXPECT_EQ(s.outbox_dir, "/home/jdoe/box");
  EXPECT_EQ(s.log_file, "/st/cr.log");

  // Unset: the built-in values stand, and each problem names its setting and where it was set.
  const auto env = FakeEnv({{"HOME", "/home/jdoe"}, {"CRASHREPORT_LOG_FILE", "$NOLOG/x.log"}});
  problems.clear();
  const Settings unset = LoadSettings(ini, env, problems);
  // Built with the same environment, so the wanted root matches what LoadSettings falls back to.
  const Settings defaults = DefaultSettings(env);
  // A file setting's problem names the key and its file line; an environment variable's names only
  // the variable.
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "repository_root (crashreport.ini line 1): $SHARE is not set; keeping the "
                "built-in value",
                "CRASHREPORT_LOG_FILE: $NOLOG is not set; keeping the built-in value"}));
  EXPECT_EQ(unset.repository_root, defaults.repository_root);
  EXPECT_EQ(unset.Origin("repository_root"), "built in");
  // HOME is still set, so the file's ~/box stands, and with the log variable refused the log goes
  // in the parent of /home/jdoe/box.
  EXPECT_EQ(unset.outbox_dir, "/home/jdoe/box");
  EXPECT_EQ(unset.log_file, "/home/jdoe/crashreport.log");  // beside the outbox
}

TEST(LoadSettingsTest, DefaultsThenFileThenEnvironment) {
  ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  std::ofstream(ini) << "repository_root = /from/file\n"
                        "default_webhook_url = http://127.0.0.1:9/file-default\n"
                        "automation_webhook_url = http://127.0.0.1:9/file-automation\n"
                        "http_timeout_seconds = 15\n"
                        "bogus = 1\n";

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    Settings want;
    std::vector<std::string> want_problems;
  };
  // Problems carry the full path LoadSettings was given, not just the file name.
  const std::string bogus = ini + R"(:5: unknown setting "bogus")";
  // The variable's " 45 " is trimmed to 45; a refused variable timeout reports the file's 15 as
  // the value kept, the value that stood before it.
  const Case cases[] = {
      {"the file alone",
       {},
       With("/from/file", "http://127.0.0.1:9/file-default", "http://127.0.0.1:9/file-automation",
            15),
       {bogus}},
      {"the environment wins over the file",
       {{"CRASHREPORT_REPOSITORY_ROOT", "/from/env"},
        {"CRASHREPORT_DEFAULT_WEBHOOK_URL", "http://127.0.0.1:9/env-default"},
        {"CRASHREPORT_AUTOMATION_WEBHOOK_URL", "http://127.0.0.1:9/env-automation"},
        {"CRASHREPORT_HTTP_TIMEOUT_SECONDS", " 45 "}},
       With("/from/env", "http://127.0.0.1:9/env-default", "http://127.0.0.1:9/env-automation", 45),
       {bogus}},
      {"an empty variable counts as unset; lower-case names are not read",
       {{"CRASHREPORT_REPOSITORY_ROOT", ""}, {"crashreport_http_timeout_seconds", "3"}},
       With("/from/file", "http://127.0.0.1:9/file-default", "http://127.0.0.1:9/file-automation",
            15),
       {bogus}},
      {"a bad timeout in the environment keeps the file's",
       {{"CRASHREPORT_HTTP_TIMEOUT_SECONDS", "soon"}},
       With("/from/file", "http://127.0.0.1:9/file-default", "http://127.0.0.1:9/file-automation",
            15),
       {bogus,
        "CRASHREPORT_HTTP_TIMEOUT_SECONDS: http_timeout_seconds must be a positive whole "
        "number, not \"soon\"; keeping 15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    const Settings s = LoadSettings(ini, FakeEnv(c.env), problems);
    EXPECT_EQ(s.repository_root, c.want.repository_root);
    EXPECT_EQ(s.default_webhook_url, c.want.default_webhook_url);
    EXPECT_EQ(s.automation_webhook_url, c.want.automation_webhook_url);
    EXPECT_EQ(s.http_timeout_seconds, c.want.http_timeout_seconds);
    EXPECT_EQ(problems, c.want_problems);
  }
}

// The outbox folder defaults to the user's state folder; an empty value, even an empty
// environment variable, turns the outbox off.
TEST(LoadSettingsTest, Outbox) {
  // The host's path style decides which of the two state variables is read and how the wanted
  // paths are written.
  const bool posix = platform::path::HostStyle() == platform::path::Style::posix;
  // One variable for each system: only the host's counts.
  const std::map<std::string, std::string> state = {{"XDG_STATE_HOME", "/state"},
                                                    {"LOCALAPPDATA", R"(C:\Users\u\Local)"}};
  const std::string state_outbox =
      posix ? "/state/crashreport/outbox" : R"(C:\Users\u\Local\crashreport\outbox)";
  // On Windows there is no fallback below HOME, so with only HOME set there is no outbox.
  const std::string home_outbox = posix ? "/home/u/.local/state/crashreport/outbox" : "";
  struct Case {
    std::string name;
    std::string ini;
    std::map<std::string, std::string> env;
    std::string want_dir;
    int want_seconds;
    std::vector<std::string> want_problems;
  };
  // A relative XDG_STATE_HOME, or a relative HOME, is ignored like an unset one. An empty
  // CRASHREPORT_OUTBOX_DIR turns the outbox off, while an empty CRASHREPORT_OUTBOX_SEND_SECONDS
  // leaves the file's 30. In the last case both messages say keeping 15, as the file's 0 was
  // refused first.
  const Case cases[] = {
      {"the default is in the user's state folder", "", state, state_outbox, 15, {}},
      {"without XDG_STATE_HOME, below HOME", "", {{"HOME", "/home/u"}}, home_outbox, 15, {}},
      {"an empty XDG_STATE_HOME counts as unset",
       "",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}},
       home_outbox,
       15,
       {}},
      {"a relative XDG_STATE_HOME counts as unset",
       "",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
       home_outbox,
       15,
       {}},
      {"no state folder in the environment: no outbox", "", {{"HOME", "relative"}}, "", 15, {}},
      {"the file sets both",
       "outbox_dir = /var/outbox\noutbox_send_seconds = 30\n",
       state,
       "/var/outbox",
       30,
       {}},
      {"an empty value in the file turns the outbox off", "outbox_dir =\n", state, "", 15, {}},
      {"the environment wins over the file",
       "outbox_dir = /var/outbox\noutbox_send_seconds = 30\n",
       {{"CRASHREPORT_OUTBOX_DIR", "/env/outbox"}, {"CRASHREPORT_OUTBOX_SEND_SECONDS", "5"}},
       "/env/outbox",
       5,
       {}},
      {"an empty CRASHREPORT_OUTBOX_DIR turns the outbox off; other empty variables count as "
       "unset",
       "outbox_dir = /var/outbox\noutbox_send_seconds = 30\n",
       {{"CRASHREPORT_OUTBOX_DIR", ""}, {"CRASHREPORT_OUTBOX_SEND_SECONDS", ""}},
       "",
       30,
       {}},
      {"a send time that is not a positive whole number is refused",
       "outbox_send_seconds = 0\n",
       {{"CRASHREPORT_OUTBOX_SEND_SECONDS", "soon"}},
       "",
       15,
       {R"(INI:1: outbox_send_seconds must be a positive whole number, not "0"; keeping 15)",
        "CRASHREPORT_OUTBOX_SEND_SECONDS: outbox_send_seconds must be a positive whole number, "
        "not \"soon\"; keeping 15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string ini = dir / "crashreport.ini";
    // No file is written for an empty ini, so those cases also run with the file missing.
    if (!c.ini.empty()) std::ofstream(ini) << c.ini;
    std::vector<std::string> problems;
    const Settings s = LoadSettings(ini, FakeEnv(c.env), problems);
    EXPECT_EQ(s.outbox_dir, c.want_dir);
    EXPECT_EQ(s.outbox_send_seconds, c.want_seconds);
    std::vector<std::string> want_problems;
    for (std::string p : c.want_problems) {
      // The temporary folder is known only at run time: "INI:1: ..." becomes the ini path followed
      // by ":1: ...", as substr(3) keeps the colon.
      if (p.rfind("INI:", 0) == 0) p = ini + p.substr(3);
      want_problems.push_back(p);
    }
    EXPECT_EQ(problems, want_problems);
    // The other settings keep their defaults.
    EXPECT_EQ(s.repository_root, DefaultSettings().repository_root);
    EXPECT_EQ(s.http_timeout_seconds, 120);
  }
}

// The log file goes beside the outbox folder, or stays in the state folder when the outbox is
// off; log_file names another, and an empty value turns it off.
TEST(LoadSettingsTest, LogFile) {
  const bool posix = platform::path::HostStyle() == platform::path::Style::posix;
  const std::map<std::string, std::string> state = {{"XDG_STATE_HOME", "/state"},
                                                    {"LOCALAPPDATA", R"(C:\Users\u\Local)"}};
  const std::string state_log = posix ? "/state/crashreport/crashreport.log"
                                      : R"(C:\Users\u\Local\crashreport\crashreport.log)";
  // On Windows the parent of /var/outbox is written with backslashes.
  const std::string var_log = posix ? "/var/crashreport.log" : R"(\var\crashreport.log)";
  struct Case {
    std::string name;
    std::string ini;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The log goes in the outbox's parent folder: outbox /var/outbox puts it at
  // /var/crashreport.log, and the default /state/crashreport/outbox puts it in /state/crashreport.
  const Case cases[] = {
      {"beside the default outbox", "", state, state_log},
      {"beside an outbox named elsewhere", "outbox_dir = /var/outbox\n", state, var_log},
      {"with the outbox off, in the state folder still", "outbox_dir =\n", state, state_log},
      {"no state folder and no outbox: none", "", {{"HOME", "relative"}}, ""},
      {"named in the file", "log_file = /logs/c.log\n", state, "/logs/c.log"},
      {"the environment wins over the file",
       "log_file = /logs/c.log\n",
       {{"CRASHREPORT_LOG_FILE", "/env/c.log"}},
       "/env/c.log"},
      {"empty in the file: none", "log_file =\n", state, ""},
      {"an empty variable turns it off too",
       "log_file = /logs/c.log\n",
       {{"CRASHREPORT_LOG_FILE", ""}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string ini = dir / "crashreport.ini";
    if (!c.ini.empty()) std::ofstream(ini) << c.ini;
    std::vector<std::string> problems;
    const Settings s = LoadSettings(ini, FakeEnv(c.env), problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    // log_file holds an empty string, not an empty optional, when the log is off.
    EXPECT_EQ(s.log_file, std::optional<std::string>(c.want));
  }
}

// The grouping settings: whole numbers in their ranges, and a list of modules that may be empty,
// from the file and from the environment.
TEST(LoadSettingsTest, Grouping) {
  // Read from a default Settings, so the wanted list follows whatever the built-in list is.
  const std::string skip_default = DefaultSettings().group_skip_frames;
  struct Case {
    std::string name;
    std::string ini;
    std::map<std::string, std::string> env;
    int want_window;
    int want_frames;
    std::string want_skip;
    std::vector<std::string> want_problems;
    // Rows that leave this out expect the window's built-in value to stand.
    std::string want_window_origin = "built in";
  };
  // Ranges are 0 to 360 minutes and 1 to 20 frames, both ends accepted. Each refused line reports
  // the value that stood before it, so all eight bad file lines keep 0 or 5 and the window's
  // origin stays built in. An empty CRASHREPORT_GROUP_SKIP_FRAMES sets an empty list, unlike the
  // other empty variables, which count as unset.
  const Case cases[] = {
      {"built in", "", {}, 0, 5, skip_default, {}},
      {"the file sets each, at the ends of their ranges",
       "group_window_minutes = 360\ngroup_frames = 20\ngroup_skip_frames = ntdll, game*\n",
       {},
       360,
       20,
       "ntdll, game*",
       {},
       "crashreport.ini line 1"},
      {"the lowest values",
       "group_window_minutes = 0\ngroup_frames = 1\n",
       {},
       0,
       1,
       skip_default,
       {},
       "crashreport.ini line 1"},
      {"an empty list in the file skips nothing", "group_skip_frames =\n", {}, 0, 5, "", {}},
      {"the environment wins over the file",
       "group_window_minutes = 30\ngroup_frames = 8\ngroup_skip_frames = a\n",
       {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "10"},
        {"CRASHREPORT_GROUP_FRAMES", " 3 "},
        {"CRASHREPORT_GROUP_SKIP_FRAMES", "b*"}},
       10,
       3,
       "b*",
       {},
       "environment"},
      {"an empty list in the environment skips nothing; other empty variables count as unset",
       "group_window_minutes = 30\ngroup_skip_frames = a\n",
       {{"CRASHREPORT_GROUP_WINDOW_MINUTES", ""},
        {"CRASHREPORT_GROUP_FRAMES", ""},
        {"CRASHREPORT_GROUP_SKIP_FRAMES", ""}},
       30,
       5,
       "",
       {},
       "crashreport.ini line 1"},
      {"values out of range or not whole numbers keep the value before",
       "group_window_minutes = 361\n"
       "group_window_minutes = -1\n"
       "group_window_minutes = 10m\n"
       "group_window_minutes =\n"
       "group_frames = 0\n"
       "group_frames = 21\n"
       "group_frames = 99999999999\n"
       "group_frames = 2.5\n",
       {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "soon"}, {"CRASHREPORT_GROUP_FRAMES", "+4"}},
       0,
       5,
       skip_default,
       {R"(INI:1: group_window_minutes must be a whole number from 0 to 360, not "361"; keeping 0)",
        R"(INI:2: group_window_minutes must be a whole number from 0 to 360, not "-1"; keeping 0)",
        R"(INI:3: group_window_minutes must be a whole number from 0 to 360, not "10m"; keeping 0)",
        R"(INI:4: group_window_minutes must be a whole number from 0 to 360, not ""; keeping 0)",
        R"(INI:5: group_frames must be a whole number from 1 to 20, not "0"; keeping 5)",
        R"(INI:6: group_frames must be a whole number from 1 to 20, not "21"; keeping 5)",
        R"(INI:7: group_frames must be a whole number from 1 to 20, not "99999999999"; keeping 5)",
        R"(INI:8: group_frames must be a whole number from 1 to 20, not "2.5"; keeping 5)",
        R"(CRASHREPORT_GROUP_WINDOW_MINUTES: group_window_minutes must be a whole number from 0 )"
        R"(to 360, not "soon"; keeping 0)",
        R"(CRASHREPORT_GROUP_FRAMES: group_frames must be a whole number from 1 to 20, not "+4"; )"
        R"(keeping 5)"}},
      {"a bad value in the environment keeps the file's",
       "group_window_minutes = 15\n",
       {{"CRASHREPORT_GROUP_WINDOW_MINUTES", "1000"}},
       15,
       5,
       skip_default,
       {R"(CRASHREPORT_GROUP_WINDOW_MINUTES: group_window_minutes must be a whole number from 0 )"
        R"(to 360, not "1000"; keeping 15)"},
       "crashreport.ini line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string ini = dir / "crashreport.ini";
    if (!c.ini.empty()) std::ofstream(ini) << c.ini;
    std::vector<std::string> problems;
    const Settings s = LoadSettings(ini, FakeEnv(c.env), problems);
    EXPECT_EQ(s.group_window_minutes, c.want_window);
    EXPECT_EQ(s.group_frames, c.want_frames);
    EXPECT_EQ(s.group_skip_frames, c.want_skip);
    // In the last row the refused variable 1000 leaves the origin on the file's line.
    EXPECT_EQ(s.Origin("group_window_minutes"), c.want_window_origin);
    std::vector<std::string> want_problems;
    for (std::string p : c.want_problems) {
      if (p.rfind("INI:", 0) == 0) p = ini + p.substr(3);
      want_problems.push_back(p);
    }
    EXPECT_EQ(problems, want_problems);
  }
  // Each has its variable, and a misspelled one is named.
  EXPECT_EQ(UnknownVariableWarnings({"CRASHREPORT_GROUP_WINDOW", "CRASHREPORT_GROUP_FRAMES"}),
            std::vector<std::string>{"CRASHREPORT_GROUP_WINDOW is not a setting and is ignored; "
                                     "did you mean CRASHREPORT_GROUP_FRAMES?"});
}

TEST(LoadSettingsTest, AMissingFileIsNoProblem) {
  ScopedTempDir dir;
  std::vector<std::string> problems;
  // The file does not exist in the fresh folder; the built-in values stand and nothing is
  // reported.
  const Settings s = LoadSettings(dir / "crashreport.ini", FakeEnv({}), problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.repository_root, DefaultSettings().repository_root);
  EXPECT_EQ(s.http_timeout_seconds, 120);

  // The same problems vector is passed again, so it must still be empty after the second load.
  const Settings from_env = LoadSettings(
      dir / "crashreport.ini", FakeEnv({{"CRASHREPORT_REPOSITORY_ROOT", "/env/root"}}), problems);
  EXPECT_EQ(from_env.repository_root, "/env/root");
  EXPECT_TRUE(problems.empty());
}

TEST(LoadSettingsTest, AnUnreadableFileIsAProblem) {
  ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  // Something exists at the file's path but cannot be read as a file, unlike a missing one.
  stdfs::create_directories(ini);  // a folder where the file should be
  std::vector<std::string> problems;
  const Settings s = LoadSettings(ini, FakeEnv({}), problems);
  // The system's own words differ (POSIX fails the read, Windows the open); the problem names the
  // file either way.
  ASSERT_EQ(problems.size(), 1u);
  // Exactly one problem, holding the path followed by ": ".
  EXPECT_NE(problems[0].find(ini + ": "), std::string::npos) << problems[0];
  EXPECT_EQ(s.repository_root, DefaultSettings().repository_root);
}

}  // namespace
}  // namespace crashreport
