// The name of a crash's copy in its user folder, in both styles, whatever the host.
#include "dest_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace crashreport {
namespace {

using platform::path::Style;

// Characters of one, two, three and four UTF-8 bytes: a, é, 語, and U+1F41E (two UTF-16 units).
constexpr std::string_view kOneByte = "a";
constexpr std::string_view kTwoBytes = "\xC3\xA9";
constexpr std::string_view kThreeBytes = "\xE8\xAA\x9E";
constexpr std::string_view kFourBytes = "\xF0\x9F\x90\x9E";

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const char* StyleName(Style style) { return style == Style::windows ? "windows" : "posix"; }

TEST(NameLengthTest, BytesOnPosixAndUtf16UnitsOnWindows) {
  struct Row {
    std::string name;
    std::size_t posix;
    std::size_t windows;
  };
  const std::vector<Row> rows = {
      {"", 0, 0},
      {"Crash-1", 7, 7},
      {std::string(kTwoBytes), 2, 1},
      {std::string(kThreeBytes), 3, 1},
      {std::string(kFourBytes), 4, 2},
      {"\xFF", 1, 1},      // not UTF-8: one unit
      {"\xE8\xAA", 2, 1},  // a character cut short: one replacement
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.name));
    EXPECT_EQ(NameLength(row.name, Style::posix), row.posix);
    EXPECT_EQ(NameLength(row.name, Style::windows), row.windows);
  }
}

// The first free name, with the taken names of the user folder and the staging forms passed over.
TEST(ChooseNameTest, TheFirstNameThatIsNeitherTakenNorReserved) {
  struct Row {
    const char* what;
    std::string name;
    std::set<std::string> taken;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"free", "Crash-1", {}, "Crash-1"},
      {"another crash's name is taken", "Crash-1", {"Crash-2"}, "Crash-1"},
      {"taken", "Crash-1", {"Crash-1"}, "Crash-1 (2)"},
      {"taken twice", "Crash-1", {"Crash-1", "Crash-1 (2)"}, "Crash-1 (3)"},
      {"a gap is filled", "Crash-1", {"Crash-1", "Crash-1 (3)"}, "Crash-1 (2)"},
      {"past ten",
       "C",
       {"C", "C (2)", "C (3)", "C (4)", "C (5)", "C (6)", "C (7)", "C (8)", "C (9)", "C (10)"},
       "C (11)"},
      {"a name that already ends like a suffix", "Crash (2)", {"Crash (2)"}, "Crash (2) (2)"},
      {"a staging folder's name", ".partial-0123456789abcdef", {}, ".partial-0123456789abcdef (2)"},
      {"a staging lock file's name",
       ".partial-0123456789abcdef.lock",
       {},
       ".partial-0123456789abcdef.lock (2)"},
      {"a staging name, its second taken too",
       ".partial-0123456789abcdef",
       {".partial-0123456789abcdef (2)"},
       ".partial-0123456789abcdef (3)"},
      {"only like a staging name: upper-case hex",
       ".partial-0123456789ABCDEF",
       {},
       ".partial-0123456789ABCDEF"},
      {"only like a staging name: 15 digits",
       ".partial-0123456789abcde",
       {},
       ".partial-0123456789abcde"},
      {"the groups' folder's name", ".groups", {}, "_groups"},
      {"the groups' folder's name, in capitals", ".GROUPS", {}, "_GROUPS"},
      {"the groups' folder's name, taken", ".groups", {"_groups"}, "_groups (2)"},
      {"the groups' folder's name is never asked for", ".groups", {".groups"}, "_groups"},
      {"only like the groups' folder's name", ".groups (2)", {}, ".groups (2)"},
  };
  for (const Style style : {Style::posix, Style::windows}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(StyleName(style)) + ": " + row.what);
      std::vector<std::string> asked;
      const std::string chosen = ChooseName(
          row.name,
          [&](const std::string& name) {
            asked.push_back(name);
            return row.taken.contains(name);
          },
          style);
      EXPECT_EQ(chosen, row.want);
      EXPECT_FALSE(IsReservedName(chosen));
      // The chosen name is the last one looked up: no name beyond it is asked for.
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back(), chosen);
      EXPECT_TRUE(IsNameFor(chosen, row.name, style));
    }
  }
}

// Where the suffix would make the name too long, the crash folder's name is cut on a character
// boundary: 255 bytes on POSIX, 255 UTF-16 units on Windows.
TEST(CandidateNameTest, ALongNameIsCutOnACharacterBoundaryToFitWithItsSuffix) {
  struct Row {
    const char* what;
    std::string name;
    int n;
    Style style;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"short enough", "Crash-1", 2, Style::posix, "Crash-1 (2)"},
      {"exactly fits", std::string(251, 'a'), 2, Style::posix, std::string(251, 'a') + " (2)"},
      {"one byte too many", std::string(252, 'a'), 2, Style::posix, std::string(251, 'a') + " (2)"},
      {"a longer suffix cuts more", std::string(255, 'a'), 12, Style::posix,
       std::string(250, 'a') + " (12)"},
      // 127 two-byte characters (254 bytes) and "a": 251 bytes leave 125 whole characters.
      {"two-byte characters, posix", Repeat(kTwoBytes, 127) + "a", 2, Style::posix,
       Repeat(kTwoBytes, 125) + " (2)"},
      // The same name is 128 UTF-16 units: it fits on Windows.
      {"two-byte characters, windows", Repeat(kTwoBytes, 127) + "a", 2, Style::windows,
       Repeat(kTwoBytes, 127) + "a (2)"},
      // 85 three-byte characters are 255 bytes: 251 leave 83 (249 bytes), never a piece of one.
      {"three-byte characters, posix", Repeat(kThreeBytes, 85), 2, Style::posix,
       Repeat(kThreeBytes, 83) + " (2)"},
      {"three-byte characters, windows", Repeat(kThreeBytes, 85), 2, Style::windows,
       Repeat(kThreeBytes, 85) + " (2)"},
      // A surrogate pair that would straddle the limit: 250 "a" and the pair are 252 units, 251
      // are left, so the pair goes whole, never half of it.
      {"a surrogate pair at the cut, windows", std::string(250, 'a') + std::string(kFourBytes), 2,
       Style::windows, std::string(250, 'a') + " (2)"},
      {"a surrogate pair before the cut, windows", std::string(249, 'a') + std::string(kFourBytes),
       2, Style::windows, std::string(249, 'a') + std::string(kFourBytes) + " (2)"},
      // 63 four-byte characters are 252 bytes, 126 units.
      {"four-byte characters, posix", Repeat(kFourBytes, 63), 2, Style::posix,
       Repeat(kFourBytes, 62) + " (2)"},
      {"four-byte characters, windows", Repeat(kFourBytes, 128), 2, Style::windows,
       Repeat(kFourBytes, 125) + " (2)"},
      {"a byte that is not UTF-8 counts as one", std::string(250, 'a') + "\xFF\xFF", 2,
       Style::posix, std::string(250, 'a') + "\xFF (2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(StyleName(row.style)) + ": " + row.what);
    const std::string candidate = CandidateName(row.name, row.n, row.style);
    EXPECT_EQ(candidate, row.want);
    EXPECT_LE(NameLength(candidate, row.style), kMaxNameLength);
    EXPECT_TRUE(IsNameFor(candidate, row.name, row.style));
  }
}

// A kept filing's stored name is taken only when it is one its run could have chosen for its
// crash folder: a crafted entry cannot steer the copy elsewhere or onto another crash's name.
TEST(IsNameForTest, OnlyTheCrashFoldersOwnNameOrOneOfItsCandidates) {
  const std::string long_name(255, 'a');
  struct Row {
    const char* what;
    std::string chosen;
    std::string name;
    bool want;
  };
  const std::vector<Row> rows = {
      {"its own name", "Crash-1", "Crash-1", true},
      {"its second", "Crash-1 (2)", "Crash-1", true},
      {"its 37th", "Crash-1 (37)", "Crash-1", true},
      {"cut as the run cuts it", std::string(251, 'a') + " (2)", long_name, true},
      {"cut elsewhere", std::string(200, 'a') + " (2)", long_name, false},
      {"not cut though it must be", long_name + " (2)", long_name, false},
      {"another crash's name", "Crash-2", "Crash-1", false},
      {"another crash's second", "Crash-2 (2)", "Crash-1", false},
      {"suffix 1", "Crash-1 (1)", "Crash-1", false},
      {"suffix 0", "Crash-1 (0)", "Crash-1", false},
      {"a leading zero", "Crash-1 (02)", "Crash-1", false},
      {"a sign", "Crash-1 (+2)", "Crash-1", false},
      {"no number", "Crash-1 ()", "Crash-1", false},
      {"a number too large", "Crash-1 (99999999999)", "Crash-1", false},
      {"empty", "", "Crash-1", false},
      {"the root's own folder", ".", ".", false},
      {"a parent", "..", "..", false},
      {"a slash", "a/b", "a/b", false},
      {"a backslash", "a\\b", "a\\b", false},
      {"a line break", "a\nb", "a\nb", false},
      {"a staging folder's name", ".partial-0123456789abcdef", ".partial-0123456789abcdef", false},
      {"a staging lock file's name", ".partial-0123456789abcdef.lock",
       ".partial-0123456789abcdef.lock", false},
      {"a staging folder's name, second", ".partial-0123456789abcdef (2)",
       ".partial-0123456789abcdef", true},
      {"the groups' folder", ".groups", ".groups", false},
      {"the groups' folder, another case", ".Groups", ".groups", false},
      {"the groups' folder, as the run files it", "_groups", ".groups", true},
      {"the groups' folder, as the run files it, second", "_groups (2)", ".groups", true},
      {"the groups' folder for another crash", ".groups", "Crash-1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(IsNameFor(row.chosen, row.name, Style::posix), row.want);
  }
}

// The groups' folder on the share is matched as a Windows share matches a name, on either system:
// without regard to ASCII case, trailing dots and blanks dropped. Only its leading dot changes.
TEST(FilingNameTest, TheGroupsFoldersNameGetsAnUnderscore) {
  struct Row {
    std::string name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {".groups", "_groups"},
      {".Groups", "_Groups"},
      {".GROUPS", "_GROUPS"},
      {".groups.", "_groups."},
      {".groups ", "_groups "},
      {".groups. .", "_groups. ."},
      {"_groups", "_groups"},
      {"groups", "groups"},
      {".groups2", ".groups2"},
      {".group", ".group"},
      {"..groups", "..groups"},
      {" .groups", " .groups"},
      {".groÃ¼ps", ".groÃ¼ps"},  // a letter beyond ASCII is another name
      {"Ä±", "Ä±"},
      {".", "."},
      {"..", ".."},
      {"", ""},
      {"Crash-1", "Crash-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.name));
    EXPECT_EQ(FilingName(row.name), row.want);
    EXPECT_EQ(NamesGroupsFolder(row.name), row.want != row.name);
    EXPECT_FALSE(NamesGroupsFolder(FilingName(row.name)));
  }
}

}  // namespace
}  // namespace crashreport
