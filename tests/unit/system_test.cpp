/*
 * Tests the platform helpers RandomHex and UserStateDir. RandomHex is checked for length,
 * lowercase digits and no repeats over many draws. UserStateDir reads its variables through a
 * lookup callback. Each case lists the results expected on a POSIX host and on a Windows host, and
 * path::HostStyle picks which one is checked.
 */
#include "platform/system/system.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/path.h"

namespace platform {
namespace {

// n bytes give 2n characters. Zero bytes still succeed, with an empty string.
TEST(SystemTest, RandomHexGivesLowerCaseHexOfTheLengthAsked) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{300}}) {
    SCOPED_TRACE(bytes);
    Result<std::string> hex = RandomHex(bytes);
    ASSERT_TRUE(hex.ok()) << hex.error().text;
    EXPECT_EQ(hex->size(), 2 * bytes);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
}

// Each draw has 64 random bits, so any repeat over 1000 draws fails the test.
TEST(SystemTest, RandomHexDoesNotRepeat) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> hex = RandomHex(8);
    ASSERT_TRUE(hex.ok()) << hex.error().text;
    EXPECT_TRUE(seen.insert(*hex).second) << "repeated: " << *hex;
    digits.insert(hex->begin(), hex->end());
  }
  EXPECT_EQ(digits.size(), 16u);  // every digit turns up in 16000 of them
}

// Each system reads its own variables only: XDG_STATE_HOME and HOME, or LOCALAPPDATA.
TEST(SystemTest, UserStateDir) {
  const std::optional<std::string> none;
  const std::string home = "/home/u/.local/state";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> posix;
    std::optional<std::string> windows;
  };
  // On POSIX, an absolute XDG_STATE_HOME wins and is cleaned of doubled and trailing slashes;
  // otherwise HOME plus "/.local/state" is used. On Windows, LOCALAPPDATA must carry a drive and
  // root or be a share, and its slashes become backslashes. Empty or relative values count as
  // unset on both.
  const Case cases[] = {
      {"XDG_STATE_HOME first",
       {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}},
       "/x/state",
       none},
      {"XDG_STATE_HOME cleaned", {{"XDG_STATE_HOME", "/x//state/"}}, "/x/state", none},
      {"HOME when XDG_STATE_HOME is unset", {{"HOME", "/home/u"}}, home, none},
      {"HOME with a trailing slash", {{"HOME", "/home/u/"}}, home, none},
      {"HOME as the root", {{"HOME", "/"}}, "/.local/state", none},
      {"an empty XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}},
       home,
       none},
      {"a relative XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
       home,
       none},
      {"a relative HOME counts as unset", {{"HOME", "home/u"}}, none, none},
      {"an empty HOME counts as unset", {{"HOME", ""}}, none, none},
      {"nothing set", {}, none, none},
      {"LOCALAPPDATA",
       {{"LOCALAPPDATA", R"(C:\Users\u\AppData\Local)"}},
       none,
       R"(C:\Users\u\AppData\Local)"},
      {"LOCALAPPDATA cleaned",
       {{"LOCALAPPDATA", "C:/Users/u/AppData/Local/"}},
       none,
       R"(C:\Users\u\AppData\Local)"},
      {"LOCALAPPDATA on a share",
       {{"LOCALAPPDATA", R"(\\srv\home\u\Local)"}},
       none,
       R"(\\srv\home\u\Local)"},
      {"LOCALAPPDATA drive-relative", {{"LOCALAPPDATA", "C:Local"}}, none, none},
      {"LOCALAPPDATA relative", {{"LOCALAPPDATA", "Local"}}, none, none},
      {"LOCALAPPDATA rooted without a drive", {{"LOCALAPPDATA", R"(\Local)"}}, none, none},
      {"LOCALAPPDATA empty", {{"LOCALAPPDATA", ""}}, none, none},
      {"Windows paths in the POSIX variables",
       {{"XDG_STATE_HOME", R"(C:\state)"}, {"HOME", R"(C:\home)"}},
       none,
       none},
  };
  // The whole table runs on either host. The other system's column shows that its variables are
  // ignored.
  const bool posix = path::HostStyle() == path::Style::posix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = [&c](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(UserStateDir(env), posix ? c.posix : c.windows);
  }
  // A null lookup gives no directory.
  EXPECT_EQ(UserStateDir(nullptr), std::nullopt);
}

}  // namespace
}  // namespace platform
