// The example settings file that the packages carry, crashreport.example.ini: it names every
// setting the program knows, each commented out with its built-in value, and the program reads
// it, as it is and with every setting uncommented, without a problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "scoped_temp_dir.h"
#include "settings.h"

namespace crashreport {
namespace {

const std::string kExample = CRASHREPORT_EXAMPLE_INI;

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

TEST(ExampleIni, IsReadWithoutAProblemAsItIs) {
  std::vector<std::string> problems;
  const Settings read = LoadSettings(kExample, {}, problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  // Everything in it is commented out: the built-in values stand.
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(read.repository_root, defaults.repository_root);
  EXPECT_EQ(read.default_webhook_url, "");
  EXPECT_EQ(read.http_timeout_seconds, defaults.http_timeout_seconds);
}

TEST(ExampleIni, IsReadWithoutAProblemUncommented) {
  const std::string text = testutil::ReadFile(kExample);
  ASSERT_FALSE(text.empty()) << "cannot read " << kExample;
  testutil::ScopedTempDir dir;
  const std::string ini = dir / "crashreport.ini";
  testutil::WriteFile(ini, Uncommented(text));
  std::vector<std::string> problems;
  const Settings read = LoadSettings(ini, {}, problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  // Each value shown is the built-in one where that does not depend on the machine.
  const Settings defaults = DefaultSettings();
  EXPECT_EQ(read.http_timeout_seconds, defaults.http_timeout_seconds);
  EXPECT_EQ(read.outbox_send_seconds, defaults.outbox_send_seconds);
  // Every setting was given a value.
  EXPECT_FALSE(read.default_webhook_url.empty());
  EXPECT_FALSE(read.automation_webhook_url.empty());
  EXPECT_FALSE(read.outbox_dir.empty());
  EXPECT_NE(read.log_file.value_or(""), "");
}

}  // namespace
}  // namespace crashreport
