// The POSIX side of the process's surroundings: variables in a path setting.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/system/system.h"

namespace platform {
namespace {

// "~" expands to HOME only as the whole value or before '/'. "$NAME" takes letters, digits and
// '_', but cannot start with a digit. "${NAME}" needs its closing brace. A lone '$', an unclosed
// brace and %NAME% stay as written, and a set but empty variable expands to nothing.
TEST(ExpandVariablesPosix, DollarNamesBracesAndALeadingTilde) {
  const std::map<std::string, std::string> vars = {
      {"HOME", "/home/jdoe"}, {"STATE", "/var/state"}, {"EMPTY", ""}, {"A_1", "x"}};
  // nullopt marks a variable as unset, which is not the same as the empty "EMPTY".
  const EnvLookup env = [&vars](const std::string& name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  const struct {
    std::string value;
    std::string want;  // the expanded value, or the error's text
    bool ok;
  } cases[] = {
      {"/srv/crashes", "/srv/crashes", true},
      {"~", "/home/jdoe", true},
      {"~/.local/state", "/home/jdoe/.local/state", true},
      {"/a/~/b", "/a/~/b", true},
      {"~jdoe/x", "~jdoe/x", true},
      {"$STATE/crashreport", "/var/state/crashreport", true},
      {"${STATE}crashreport", "/var/statecrashreport", true},
      {"$A_1-$A_1", "x-x", true},
      {"$EMPTY/x", "/x", true},
      {"price$", "price$", true},
      {"a$1b", "a$1b", true},
      {"a${STATE", "a${STATE", true},
      {"%LOCALAPPDATA%\\crashreport", "%LOCALAPPDATA%\\crashreport", true},
      {"$NOPE/x", "$NOPE is not set", false},
      {"${NOPE}", "$NOPE is not set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Result<std::string> got = ExpandVariables(c.value, env);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().text, c.want);
  }
  // An empty EnvLookup sets nothing, so "~" fails with an error that names HOME.
  const Result<std::string> no_home = ExpandVariables("~/x", {});
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error().text, "~ stands for $HOME, which is not set");
}

}  // namespace
}  // namespace platform
