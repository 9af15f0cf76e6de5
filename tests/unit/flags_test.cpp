/*
 * Checks the command-line option parser FlagSet, partly on its own and partly through the crash
 * reporter's option set, which ProgramFlags builds over a RunOptions value. Each test binds
 * options to variables the test owns, runs Parse with a string that collects diagnostics, and then
 * compares the bound values, the returned error text, the text added to the diagnostics and
 * Remaining(). CheckParse runs the shared table rows, while the help, truth-value and reparse
 * tests call Parse directly. The expected usage text of the program's set is testutil::kUsage, and
 * every failing parse of that set expects it after the error line.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "run_state.h"
#include "usage.h"

namespace crashreport {

// How a test failure shows the options.
std::ostream& operator<<(std::ostream& os, const RunOptions& v) {
  // Quote wraps each text value, so an empty value or one holding spaces stays visible in a failed
  // EXPECT_EQ; the booleans print as 0 or 1.
  return os << "{buildVersion=" << platform::Quote(v.buildVersion)
            << " isAutomationTest=" << v.isAutomationTest
            << " appName=" << platform::Quote(v.appName)
            << " crashGuid=" << platform::Quote(v.crashGuid)
            << " debugSymbols=" << platform::Quote(v.debugSymbols)
            << " isUnattended=" << v.isUnattended << " isNullRhi=" << v.isNullRhi << "}";
}

}  // namespace crashreport

namespace platform {
namespace {

using Values = crashreport::RunOptions;

// The program's option set "flags" over `v`.
FlagSet ProgramFlags(Values& v) {
  // The set is returned by value, and the tests still expect parsing to write into the caller's
  // `v`, so `v` must outlive the returned set.
  FlagSet flags("flags");
  crashreport::DefineFlags(flags, v);
  return flags;
}

using testutil::kUsage;

TEST(FlagSetTest, UsageListsOptionsInByteOrder) {
  Values v;
  // In byte order every upper-case ASCII letter sorts before every lower-case one, so this order
  // is not the usual alphabetical one.
  EXPECT_EQ(ProgramFlags(v).Usage(), kUsage);
}

TEST(FlagSetTest, DefiningSetsTheDefaultAtOnce) {
  std::string text = "old";
  bool boolean = true;
  // The starting values "old" and true differ from the defaults, so the checks below show that
  // defining an option overwrites its variable before any Parse.
  FlagSet flags("t");
  flags.String(&text, "s", "fresh", "a text");
  flags.Bool(&boolean, "b", false, "a boolean");
  EXPECT_EQ(text, "fresh");
  EXPECT_FALSE(boolean);
}

TEST(FlagSetTest, UsageShowsOnlyDefaultsThatSaySomething) {
  std::string empty;
  std::string quoted;
  bool off = true;
  bool on = false;
  FlagSet flags("other");
  flags.String(&empty, "empty", "", "no default shown");
  flags.String(&quoted, "quoted", "a \"b\"\t", "default quoted");
  flags.Bool(&off, "off", false, "false is not shown");
  flags.Bool(&on, "on", true, "true is shown");
  // Options appear in byte order, and a text option adds " string" after its name. A default is
  // shown only when it is not empty and not false. A text default is quoted with escapes, so a "b"
  // followed by a tab shows as "a \"b\"\t".
  EXPECT_EQ(flags.Usage(),
            "Usage of other:\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -off\n"
            "    \tfalse is not shown\n"
            "  -on\n"
            "    \ttrue is shown (default true)\n"
            "  -quoted string\n"
            "    \tdefault quoted (default \"a \\\"b\\\"\\t\")\n");
}

// One row of a parse table: `name` labels failures, `args` is what Parse receives, and `want` is
// the full RunOptions expected afterwards, with the rest of its fields left at their defaults.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Values want;
  std::string error;  // the error line without its line feed; empty for none
  std::vector<std::string> remaining;
};

// Rows are checked for the values, the error, the diagnostics and the remaining arguments.
void CheckParse(const ParseCase& c) {
  SCOPED_TRACE(c.name);
  Values v;
  FlagSet flags = ProgramFlags(v);
  std::string diagnostics;
  // The diagnostics start empty, so a successful parse must write nothing at all.
  const Result<void> err = flags.Parse(c.args, diagnostics);
  // Values are compared even when Parse fails, because options before the failing argument stay
  // applied.
  EXPECT_EQ(v, c.want);
  if (c.error.empty()) {
    EXPECT_TRUE(err.ok()) << err.error().text;
    EXPECT_EQ(diagnostics, "");
  } else {
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text, c.error);
    // On failure the diagnostics hold the error line, a line feed and then the whole usage text.
    EXPECT_EQ(diagnostics, c.error + "\n" + kUsage);
  }
  // After an error, Remaining starts at the argument that failed.
  EXPECT_EQ(flags.Remaining(), c.remaining);
}

TEST(FlagSetTest, ParsesTheOptionSyntax) {
  // A text option given without "=" takes the next argument whatever it looks like, even "--".
  // Parsing stops at the first argument that is not an option, a lone "-" or an empty argument,
  // and leaves it in Remaining. "--" also stops parsing but is dropped, and only the first one is
  // dropped.
  const ParseCase cases[] = {
      {"nothing", {}, {}, "", {}},
      {"the program's example",
       {"-BuildVersion=4711", "-Unattended"},
       {.buildVersion = "4711", .isUnattended = true},
       "",
       {}},
      {"value in the next argument", {"-BuildVersion", "4711"}, {.buildVersion = "4711"}, "", {}},
      {"two dashes are one",
       {"--BuildVersion=7", "--nullrhi"},
       {.buildVersion = "7", .isNullRhi = true},
       "",
       {}},
      {"two dashes, next argument", {"--BuildVersion", "8"}, {.buildVersion = "8"}, "", {}},
      {"all seven",
       {"-AppName=Game", "-CrashGUID=ABC", "-DebugSymbols=x", "-nullrhi", "-AutomationTest",
        "-Unattended", "-BuildVersion", "9"},
       {.buildVersion = "9",
        .isAutomationTest = true,
        .appName = "Game",
        .crashGuid = "ABC",
        .debugSymbols = "x",
        .isUnattended = true,
        .isNullRhi = true},
       "",
       {}},
      {"next argument taken even with a dash",
       {"-BuildVersion", "-x"},
       {.buildVersion = "-x"},
       "",
       {}},
      {"next argument taken even when it is an option",
       {"-BuildVersion", "-Unattended"},
       {.buildVersion = "-Unattended"},
       "",
       {}},
      {"next argument taken even when it is --",
       {"-BuildVersion", "--", "x"},
       {.buildVersion = "--"},
       "",
       {"x"}},
      {"equals with nothing gives empty text", {"-BuildVersion="}, {.buildVersion = ""}, "", {}},
      {"equals with nothing leaves the next argument",
       {"-BuildVersion=", "5"},
       {.buildVersion = ""},
       "",
       {"5"}},
      {"value holds equals signs", {"-BuildVersion=a=b"}, {.buildVersion = "a=b"}, "", {}},
      {"value is anything", {"-AppName=-x y\t\"z\""}, {.appName = "-x y\t\"z\""}, "", {}},
      {"last occurrence wins",
       {"-BuildVersion=1", "-BuildVersion", "2", "--BuildVersion=3"},
       {.buildVersion = "3"},
       "",
       {}},
      {"boolean set again stays true",
       {"-Unattended", "-Unattended"},
       {.isUnattended = true},
       "",
       {}},
      {"boolean does not take the next argument",
       {"-Unattended", "false"},
       {.isUnattended = true},
       "",
       {"false"}},
      {"boolean then more options",
       {"-Unattended", "-nullrhi", "rest", "-AutomationTest"},
       {.isUnattended = true, .isNullRhi = true},
       "",
       {"rest", "-AutomationTest"}},
      {"ends at the first non-option", {"extra", "-Unattended"}, {}, "", {"extra", "-Unattended"}},
      {"ends at the crash folder",
       {"D:\\Crashes\\C1", "-Unattended"},
       {},
       "",
       {"D:\\Crashes\\C1", "-Unattended"}},
      {"ends at a lone dash",
       {"-nullrhi", "-", "-Unattended"},
       {.isNullRhi = true},
       "",
       {"-", "-Unattended"}},
      {"ends at an empty argument", {"", "-Unattended"}, {}, "", {"", "-Unattended"}},
      {"-- ends and is consumed",
       {"-nullrhi", "--", "-Unattended", "--"},
       {.isNullRhi = true},
       "",
       {"-Unattended", "--"}},
      {"-- alone", {"--"}, {}, "", {}},
  };
  // CheckParse makes a fresh RunOptions and FlagSet for each row, so rows cannot affect one
  // another.
  for (const ParseCase& c : cases) CheckParse(c);
}

TEST(FlagSetTest, ReportsErrorsAndStops) {
  // An error names the option with one dash, however many were given, and without its "=value". A
  // refused boolean is set back to false, and three dashes or a name that starts with "=" is a
  // syntax error.
  const ParseCase cases[] = {
      {"undefined option",
       {"-NullRHI"},
       {},
       "flag provided but not defined: -NullRHI",
       {"-NullRHI"}},
      {"names are case-sensitive",
       {"-unattended"},
       {},
       "flag provided but not defined: -unattended",
       {"-unattended"}},
      {"undefined with a value: name stripped of dashes and value",
       {"--Other=5", "x"},
       {},
       "flag provided but not defined: -Other",
       {"--Other=5", "x"}},
      {"earlier options keep their values, later ones their defaults",
       {"-BuildVersion=1", "-Nope", "-Unattended", "-BuildVersion=2"},
       {.buildVersion = "1"},
       "flag provided but not defined: -Nope",
       {"-Nope", "-Unattended", "-BuildVersion=2"}},
      {"bad boolean",
       {"-Unattended=yes"},
       {},
       "invalid boolean value \"yes\" for -Unattended: parse error",
       {"-Unattended=yes"}},
      {"bad boolean resets to false",
       {"-Unattended", "-Unattended=yes", "-nullrhi"},
       {},
       "invalid boolean value \"yes\" for -Unattended: parse error",
       {"-Unattended=yes", "-nullrhi"}},
      {"empty boolean value",
       {"--nullrhi="},
       {},
       "invalid boolean value \"\" for -nullrhi: parse error",
       {"--nullrhi="}},
      {"boolean value quoted with escapes",
       {"-AutomationTest=a\"b\\\n\xff"},
       {},
       "invalid boolean value \"a\\\"b\\\\\\n\\xff\" for -AutomationTest: parse error",
       {"-AutomationTest=a\"b\\\n\xff"}},
      {"text option at the end",
       {"-Unattended", "-BuildVersion"},
       {.isUnattended = true},
       "flag needs an argument: -BuildVersion",
       {"-BuildVersion"}},
      {"text option at the end, two dashes",
       {"--CrashGUID"},
       {},
       "flag needs an argument: -CrashGUID",
       {"--CrashGUID"}},
      {"three dashes", {"---Unattended"}, {}, "bad flag syntax: ---Unattended", {"---Unattended"}},
      {"three dashes alone", {"---"}, {}, "bad flag syntax: ---", {"---"}},
      {"name begins with equals", {"-=x"}, {}, "bad flag syntax: -=x", {"-=x"}},
      {"two dashes then equals",
       {"--=", "-nullrhi"},
       {},
       "bad flag syntax: --=",
       {"--=", "-nullrhi"}},
  };
  for (const ParseCase& c : cases) CheckParse(c);
}

TEST(FlagSetTest, HelpWritesUsageOnly) {
  // "-help=x" also asks for help, so its value is ignored.
  for (const std::string arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    Values v;
    FlagSet flags = ProgramFlags(v);
    std::string diagnostics;
    const Result<void> err = flags.Parse({"-nullrhi", arg, "-Unattended"}, diagnostics);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text, "flag: help requested");
    // Unlike other errors, help writes only the usage text, with no error line before it.
    EXPECT_EQ(diagnostics, kUsage);
    // "-nullrhi" comes before the help argument and stays applied; parsing stops at the help
    // argument, so "-Unattended" is left unread.
    EXPECT_EQ(v, (Values{.isNullRhi = true}));
    EXPECT_EQ(flags.Remaining(), (std::vector<std::string>{arg, "-Unattended"}));
  }
}

TEST(FlagSetTest, DefinedHIsAnOrdinaryOption) {
  bool h = false;
  FlagSet flags("t");
  flags.Bool(&h, "h", false, "defined");
  std::string diagnostics;
  // Once "h" is defined, Parse treats "-h" as that option and writes no usage text.
  EXPECT_TRUE(flags.Parse({"-h"}, diagnostics).ok());
  EXPECT_TRUE(h);
  EXPECT_EQ(diagnostics, "");
}

TEST(FlagSetTest, DiagnosticsAreAppended) {
  Values v;
  FlagSet flags = ProgramFlags(v);
  std::string diagnostics = "before\n";
  ASSERT_FALSE(flags.Parse({"-x"}, diagnostics).ok());
  // Parse appends to the diagnostics, so the earlier "before\n" stays in front.
  EXPECT_EQ(diagnostics, std::string("before\nflag provided but not defined: -x\n") + kUsage);
}

TEST(FlagSetTest, EveryTruthValueBothWays) {
  // Every spelling here is accepted after one dash and after two, and each must set true both from
  // false and from true.
  for (const std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    for (const std::string dashes : {"-", "--"}) {
      SCOPED_TRACE(dashes + word);
      CheckParse(
          {"true from false", {dashes + "Unattended=" + word}, {.isUnattended = true}, "", {}});
      CheckParse({"true stays true",
                  {"-AutomationTest", dashes + "AutomationTest=" + word},
                  {.isAutomationTest = true},
                  "",
                  {}});
    }
  }
  for (const std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
    for (const std::string dashes : {"-", "--"}) {
      SCOPED_TRACE(dashes + word);
      // The "=word" form turns a boolean that is already on back off.
      CheckParse({"false from true", {"-nullrhi", dashes + "nullrhi=" + word}, {}, "", {}});
      CheckParse({"false stays false", {dashes + "Unattended=" + word}, {}, "", {}});
    }
  }
  // Case is checked exactly and spaces are not trimmed, so "tRUE" and " true" are refused; after a
  // refusal the earlier true becomes false.
  for (const std::string word : {"yes", "no", "tRUE", "fAlse", "2", "on", " true", "true "}) {
    SCOPED_TRACE(word);
    CheckParse({"refused, after true",
                {"-Unattended", "-Unattended=" + word, "-nullrhi"},
                {},
                "invalid boolean value " + Quote(word) + " for -Unattended: parse error",
                {"-Unattended=" + word, "-nullrhi"}});
  }
}

TEST(FlagSetTest, ParsingAgainStartsFromTheCurrentValues) {
  Values v;
  FlagSet flags = ProgramFlags(v);
  std::string diagnostics;
  // "rest" stops this first parse and is left in Remaining.
  ASSERT_TRUE(flags.Parse({"-BuildVersion=1", "rest"}, diagnostics).ok());
  ASSERT_TRUE(flags.Parse({"-Unattended"}, diagnostics).ok());
  // The second parse does not reset BuildVersion to its default, so values pile up across calls.
  EXPECT_EQ(v, (Values{.buildVersion = "1", .isUnattended = true}));
  // Remaining holds only what the latest parse left, so "rest" from the first call is gone.
  EXPECT_TRUE(flags.Remaining().empty());
}

}  // namespace
}  // namespace platform
