#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/system.h"

namespace platform {
namespace {

TEST(SystemPosixTest, UserStateDir) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"XDG_STATE_HOME first", {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}}, "/x/state"},
      {"cleaned", {{"XDG_STATE_HOME", "/x//state/"}}, "/x/state"},
      {"HOME when XDG_STATE_HOME is unset", {{"HOME", "/home/u"}}, "/home/u/.local/state"},
      {"HOME with a trailing slash", {{"HOME", "/home/u/"}}, "/home/u/.local/state"},
      {"HOME as the root", {{"HOME", "/"}}, "/.local/state"},
      {"an empty XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/state"},
      {"a relative XDG_STATE_HOME counts as unset",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
       "/home/u/.local/state"},
      {"a relative HOME counts as unset", {{"HOME", "home/u"}}, std::nullopt},
      {"an empty HOME counts as unset", {{"HOME", ""}}, std::nullopt},
      {"nothing set", {}, std::nullopt},
      {"the Windows variable is not read", {{"LOCALAPPDATA", "/x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = [&c](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(UserStateDir(env), c.want);
  }
  EXPECT_EQ(UserStateDir(nullptr), std::nullopt);
}

}  // namespace
}  // namespace platform
