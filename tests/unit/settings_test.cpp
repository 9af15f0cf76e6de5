#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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
}

struct TextCase {
  std::string name;
  std::string text;
  Settings want;
  std::vector<std::string> want_problems;
};

Settings With(std::string root, std::string default_url, std::string automation_url, int timeout) {
  return Settings{std::move(root), std::move(default_url), std::move(automation_url), timeout};
}

TEST(SettingsTest, ReadSettingsText) {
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

      {"the last of a repeated key wins",
       "http_timeout_seconds = 5\nhttp_timeout_seconds = 6\n",
       With(d, "", "", 6),
       {}},

      {"unknown keys and malformed lines are reported; the rest still counts",
       "foo = 1\n"
       "repository_root = /a\n"
       "just some words\n"
       "= value\n"
       "[section]\n"
       "Repository_Root = /b\n"
       "http_timeout_seconds = 11\n",
       With("/a", "", "", 11),
       {R"(f.ini:1: unknown setting "foo")", "f.ini:3: expected key = value",
        "f.ini:4: expected key = value", "f.ini:5: expected key = value",
        R"(f.ini:6: unknown setting "Repository_Root")"}},

      {"a timeout that is not a positive whole number keeps the default",
       "http_timeout_seconds = 0\n"
       "http_timeout_seconds = -5\n"
       "http_timeout_seconds = 1.5\n"
       "http_timeout_seconds = abc\n"
       "http_timeout_seconds = 99999999999\n"
       "http_timeout_seconds =\n"
       "http_timeout_seconds = +3\n",
       With(d, "", "", 120),
       {R"(f.ini:1: http_timeout_seconds must be a positive whole number, not "0"; keeping 120)",
        R"(f.ini:2: http_timeout_seconds must be a positive whole number, not "-5"; keeping 120)",
        R"(f.ini:3: http_timeout_seconds must be a positive whole number, not "1.5"; keeping 120)",
        R"(f.ini:4: http_timeout_seconds must be a positive whole number, not "abc"; keeping 120)",
        "f.ini:5: http_timeout_seconds must be a positive whole number, not \"99999999999\"; "
        "keeping 120",
        R"(f.ini:6: http_timeout_seconds must be a positive whole number, not ""; keeping 120)",
        R"(f.ini:7: http_timeout_seconds must be a positive whole number, not "+3"; keeping 120)"}},

      {"an empty repository root is refused",
       "repository_root =\n",
       With(d, "", "", 120),
       {"f.ini:1: repository_root is empty; keeping " + platform::Quote(d)}},

      {"an empty webhook URL clears it", "default_webhook_url = \n", With(d, "", "", 120), {}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = DefaultSettings();
    std::vector<std::string> problems;
    ReadSettingsText(c.text, "f.ini", s, problems);
    EXPECT_EQ(s.repository_root, c.want.repository_root);
    EXPECT_EQ(s.default_webhook_url, c.want.default_webhook_url);
    EXPECT_EQ(s.automation_webhook_url, c.want.automation_webhook_url);
    EXPECT_EQ(s.http_timeout_seconds, c.want.http_timeout_seconds);
    EXPECT_EQ(problems, c.want_problems);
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
  for (const std::string& p : problems) EXPECT_EQ(p.find("SECRETTOKEN"), std::string::npos) << p;
  EXPECT_EQ(s.default_webhook_url, secret);
}

using ScopedTempDir = testutil::ScopedTempDir;

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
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
  const std::string bogus = ini + R"(:5: unknown setting "bogus")";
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

TEST(LoadSettingsTest, AMissingFileIsNoProblem) {
  ScopedTempDir dir;
  std::vector<std::string> problems;
  const Settings s = LoadSettings(dir / "crashreport.ini", FakeEnv({}), problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.repository_root, DefaultSettings().repository_root);
  EXPECT_EQ(s.http_timeout_seconds, 120);

  const Settings from_env = LoadSettings(
      dir / "crashreport.ini", FakeEnv({{"CRASHREPORT_REPOSITORY_ROOT", "/env/root"}}), problems);
  EXPECT_EQ(from_env.repository_root, "/env/root");
  EXPECT_TRUE(problems.empty());
}

TEST(LoadSettingsTest, AnUnreadableFileIsAProblem) {
  ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  stdfs::create_directories(ini);  // a folder where the file should be
  std::vector<std::string> problems;
  const Settings s = LoadSettings(ini, FakeEnv({}), problems);
  // The system's own words differ (POSIX fails the read, Windows the open); the problem names the
  // file either way.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(ini + ": "), std::string::npos) << problems[0];
  EXPECT_EQ(s.repository_root, DefaultSettings().repository_root);
}

}  // namespace
}  // namespace crashreport
