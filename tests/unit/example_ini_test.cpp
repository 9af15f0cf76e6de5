// The example settings file that the packages carry, crashreport.example.ini: it names every
// setting the program knows, each commented out with its built-in value, and the program reads
// it, as it is and with every setting uncommented, without a problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "platform/system/system.h"
#include "scoped_temp_dir.h"
#include "settings.h"

namespace crashreport {
namespace {

// The Windows example, in the zip, and the Linux one, the .deb's /etc/crashreport.ini.
const std::string kExamples[] = {CRASHREPORT_EXAMPLE_INI, CRASHREPORT_LINUX_EXAMPLE_INI};

// The environment of a user's run, for the variables the examples' paths name.
std::optional<std::string> UserEnv(const std::string& name) {
  if (name == "HOME") return std::string("/home/jdoe");
  if (name == "LOCALAPPDATA") return std::string("C:\\Users\\jdoe\\AppData\\Local");
  return std::nullopt;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The key of a commented-out setting, "# key = value"; "" for any other line.
std::string CommentedKey(const std::string& line) {
  if (line.rfind("# ", 0) != 0) return "";
  const std::size_t equals = line.find(" = ");
  if (equals == std::string::npos) return "";
  const std::string key = line.substr(2, equals - 2);
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "";
  }
  return key;
}

// The example with its settings' lines uncommented.
std::string Uncommented(const std::string& text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    out += CommentedKey(line).empty() ? line : line.substr(2);
    out += '\n';
  }
  return out;
}

TEST(ExampleIni, NamesEverySettingOnceAndNoOther) {
  for (const std::string& kExample : kExamples) {
    SCOPED_TRACE(kExample);
    const std::string text = testutil::ReadFile(kExample);
    ASSERT_FALSE(text.empty()) << "cannot read " << kExample;
    std::multiset<std::string> named;
    for (const std::string& line : Lines(text)) {
      if (std::string key = CommentedKey(line); !key.empty()) named.insert(key);
    }
    const std::vector<std::string> known = SettingNames();
    ASSERT_FALSE(known.empty());
    for (const std::string& key : known) {
      EXPECT_EQ(named.count(key), 1u) << key << " is not shown once as \"# " << key << " = ...\"";
    }
    for (const std::string& key : named) {
      EXPECT_NE(std::find(known.begin(), known.end(), key), known.end())
          << key << " is no setting the program knows";
    }
  }
}

TEST(ExampleIni, IsReadWithoutAProblemAsItIs) {
  for (const std::string& kExample : kExamples) {
    SCOPED_TRACE(kExample);
    std::vector<std::string> problems;
    const Settings read = LoadSettings(kExample, UserEnv, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    // Everything in it is commented out: the built-in values stand.
    const Settings defaults = DefaultSettings();
    EXPECT_EQ(read.repository_root, defaults.repository_root);
    EXPECT_EQ(read.default_webhook_url, "");
    EXPECT_EQ(read.http_timeout_seconds, defaults.http_timeout_seconds);
    EXPECT_EQ(read.warnings, std::vector<std::string>{});
  }
}

// Whether this system's path settings expand `$NAME` and `~`, as the Linux example's paths need;
// Windows expands `%NAME%` only.
bool ExpandsDollarNames() {
  const auto expanded = platform::ExpandVariables(
      "$X", [](const std::string&) { return std::optional<std::string>("x"); });
  return expanded && *expanded == "x";
}

TEST(ExampleIni, IsReadWithoutAProblemUncommented) {
  for (const std::string& kExample : kExamples) {
    SCOPED_TRACE(kExample);
    if (kExample == kExamples[1] && !ExpandsDollarNames()) continue;  // Linux's, read on Windows
    const std::string text = testutil::ReadFile(kExample);
    ASSERT_FALSE(text.empty()) << "cannot read " << kExample;
    testutil::ScopedTempDir dir;
    const std::string ini = dir / "crashreport.ini";
    testutil::WriteFile(ini, Uncommented(text));
    std::vector<std::string> problems;
    const Settings read = LoadSettings(ini, UserEnv, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(read.warnings, std::vector<std::string>{});
    // Each value shown is the built-in one where that does not depend on the machine.
    const Settings defaults = DefaultSettings();
    EXPECT_EQ(read.http_timeout_seconds, defaults.http_timeout_seconds);
    EXPECT_EQ(read.outbox_send_seconds, defaults.outbox_send_seconds);
    // Every setting was given a value.
    EXPECT_FALSE(read.default_webhook_url.empty());
    EXPECT_FALSE(read.automation_webhook_url.empty());
    EXPECT_FALSE(read.outbox_dir.empty());
    EXPECT_NE(read.log_file.value_or(""), "");
    // The paths shown are the built-in ones: variables expanded, nothing taken as written.
    EXPECT_EQ(read.outbox_dir.find('~'), std::string::npos) << read.outbox_dir;
    if (kExample == kExamples[1]) {
      EXPECT_EQ(read.repository_root, "/srv/crashes/CrashReportRepository");
      EXPECT_EQ(read.outbox_dir, "/home/jdoe/.local/state/crashreport/outbox");
      EXPECT_EQ(read.log_file, "/home/jdoe/.local/state/crashreport/crashreport.log");
    }
  }
}

}  // namespace
}  // namespace crashreport
