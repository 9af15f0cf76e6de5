// Name patterns in both styles, and listing real folders by pattern.
#include "platform/match.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using path::Style;

// A third outcome lets each row expect a syntax error as well as a plain yes or no.
enum class Outcome { no, yes, error };

// Runs Match once and folds its Result into an Outcome. Every error must carry the one
// syntax-error text, so any other failure shows up here as a mismatch.
Outcome MatchOutcome(const std::string& pattern, const std::string& name, Style style) {
  const Result<bool> result = Match(pattern, name, style);
  if (!result) {
    EXPECT_EQ(result.error().text, "syntax error in pattern");
    return Outcome::error;
  }
  return *result ? Outcome::yes : Outcome::no;
}

// One pattern and one name, checked under both styles, since the styles differ in their separators
// and in whether a backslash escapes.
struct MatchRow {
  std::string pattern;
  std::string name;
  Outcome posix;
  Outcome windows;
};

// Each row is traced with its pattern and name, and each style is labelled in its own failure
// message.
void CheckRows(const std::vector<MatchRow>& rows) {
  for (const MatchRow& row : rows) {
    SCOPED_TRACE("pattern: \"" + row.pattern + "\" name: \"" + row.name + "\"");
    EXPECT_EQ(MatchOutcome(row.pattern, row.name, Style::posix), row.posix) << "posix";
    EXPECT_EQ(MatchOutcome(row.pattern, row.name, Style::windows), row.windows) << "windows";
  }
}

// Short names keep each row of the tables on one line.
constexpr Outcome kNo = Outcome::no;
constexpr Outcome kYes = Outcome::yes;
constexpr Outcome kError = Outcome::error;

TEST(MatchTest, Star) {
  // Outside wildcards, matching is case-sensitive. A star may match nothing, as '*.dmp' against
  // '.dmp' shows. A star takes no separator: '/' is a separator in both styles, and the backslash
  // is one too in windows style, hence '*' matches 'a\\b' only under posix.
  CheckRows({
      {"*.dmp", "Game.dmp", kYes, kYes},
      {"*.dmp", "GAME.DMP", kNo, kNo},
      {"*.dmp", "Game.Dmp", kNo, kNo},
      {"*.dmp", "a.dmp.txt", kNo, kNo},
      {"*.dmp", ".dmp", kYes, kYes},
      {"*.dmp", "dmp", kNo, kNo},
      {"*.dmp", "x.dmp.dmp", kYes, kYes},
      {"*", "", kYes, kYes},
      {"*", "anything", kYes, kYes},
      {"**", "ab", kYes, kYes},
      {"a*b*c", "axxbyyc", kYes, kYes},
      {"a*b*c", "axxbyy", kNo, kNo},
      {"a*b*c*d*e", "aXbYcZdWeVe", kYes, kYes},
      {"*é", "aé", kYes, kYes},
      // A star never crosses a separator.
      {"*", "a/b", kNo, kNo},
      {"a*b", "a/b", kNo, kNo},
      {"*a*b", "a/ab", kNo, kNo},
      {"*", "a\\b", kYes, kNo},
      {"*/*", "a/b", kYes, kYes},
  });
}

TEST(MatchTest, QuestionMark) {
  // '?' takes one UTF-8 character however many bytes it has. It never takes a separator of the
  // style.
  CheckRows({
      {"?", "a", kYes, kYes},
      {"?", "", kNo, kNo},
      {"?", "ab", kNo, kNo},
      {"a?c", "abc", kYes, kYes},
      {"a?c", "ac", kNo, kNo},
      // One character, not one byte.
      {"?", "é", kYes, kYes},
      {"??", "é", kNo, kNo},
      {"?", "\xE2\x82\xAC", kYes, kYes},
      {"?", "\xF0\x9F\x98\x80", kYes, kYes},
      {"?", "\xFF", kYes, kYes},  // an invalid byte counts as one character
      {"?", "/", kNo, kNo},
      {"?", "\\", kYes, kNo},
  });
}

TEST(MatchTest, Classes) {
  // Classes compare whole characters, so ranges beyond ASCII work. A reversed range like 'z-a'
  // matches nothing but is no error. '*' and '?' are literal inside brackets, as is a '[' among
  // the members. Even a negated class does not match '/'.
  CheckRows({
      {"[abc]", "b", kYes, kYes},
      {"[abc]", "d", kNo, kNo},
      {"[abc]", "", kNo, kNo},
      {"[a-c]x", "bx", kYes, kYes},
      {"[a-c]x", "dx", kNo, kNo},
      {"[a-cx-z]", "y", kYes, kYes},
      {"[^a-c]", "d", kYes, kYes},
      {"[^a-c]", "b", kNo, kNo},
      {"[^a]", "é", kYes, kYes},
      {"[é]", "é", kYes, kYes},
      {"[à-ï]", "é", kYes, kYes},
      {"[z-a]", "m", kNo, kNo},
      {"[*?]", "?", kYes, kYes},
      {"[*?]", "x", kNo, kNo},
      {"[[]", "[", kYes, kYes},
      {"C[0-9]", "C1", kYes, kYes},
      {"[^x]", "/", kNo, kNo},
  });
}

TEST(MatchTest, BackslashEscapesOnlyInPosixStyle) {
  // In posix style a backslash makes the next character literal, inside a class too. In windows
  // style it is an ordinary character or a separator, so some posix-valid classes turn into ranges
  // or become malformed.
  CheckRows({
      {"\\*", "*", kYes, kNo},
      {"\\*", "x", kNo, kNo},
      {"\\*", "\\x", kNo, kYes},  // windows: a separator, then a star
      {"a\\?c", "a?c", kYes, kNo},
      {"a\\?c", "abc", kNo, kNo},
      {"a\\?c", "a\\bc", kNo, kYes},
      {"\\[a]", "[a]", kYes, kNo},
      {"[\\]]", "]", kYes, kNo},
      {"[\\-]", "-", kYes, kError},
      {"[a\\-z]", "b", kNo, kYes},  // windows: the range from \ to z
      {"\\a", "a", kYes, kNo},
      {"\\\\", "\\", kYes, kNo},
      {"a\\b", "a\\b", kNo, kYes},
  });
}

TEST(MatchTest, LiteralTextIsByteExact) {
  // Without metacharacters the comparison is byte for byte: no case folding, no equivalence
  // between '/' and '\\', and no Unicode normalisation.
  CheckRows({
      {"Game.dmp", "Game.dmp", kYes, kYes},
      {"Game.dmp", "game.dmp", kNo, kNo},
      {"a/b", "a/b", kYes, kYes},
      {"a/b", "a\\b", kNo, kNo},
      {"", "", kYes, kYes},
      {"", "a", kNo, kNo},
      {"é", "e\xCC\x81", kNo, kNo},  // composed and decomposed differ
  });
}

TEST(MatchTest, MalformedPatterns) {
  // Empty classes, classes never closed and a '-' at either end of a class are errors in both
  // styles. A ']' right after '[' or '[^' does not count as a member.
  CheckRows({
      {"[", "a", kError, kError},
      {"[", "", kError, kError},
      {"[]", "a", kError, kError},
      {"[]a]", "]", kError, kError},
      {"[^]", "a", kError, kError},
      {"[a-]", "a", kError, kError},
      {"[a-", "a", kError, kError},
      {"[-a]", "a", kError, kError},
      {"[abc", "a", kError, kError},
      {"*.dmp[", "Game.dmp", kError, kError},
      // The whole pattern is checked even when the name fails before the bad part.
      {"x*[", "abc", kError, kError},
      {"a[", "b", kError, kError},
      {"?[]", "", kError, kError},
      {"D:\\Crashes\\C[1\\*.dmp", "Game.dmp", kError, kError},
      // A trailing lone backslash is an unfinished escape in posix style only.
      {"\\", "\\", kError, kYes},
      {"a\\", "a\\", kError, kYes},
      {"[\\", "\\", kError, kError},
  });
}

TEST(MatchTest, HasMeta) {
  struct Row {
    std::string pattern;
    bool posix;
    bool windows;
  };
  // In these rows '*', '?' and an unclosed '[' count as meta in both styles, the backslash only
  // under posix. ']', '-' and '^' outside a class do not count.
  const std::vector<Row> rows = {
      {"*.dmp", true, true},       {"a?b", true, true}, {"C[1", true, true},
      {"plain.txt", false, false}, {"", false, false},  {"D:\\Crashes\\C1", true, false},
      {"a]b-c^", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("pattern: \"" + row.pattern + "\"");
    EXPECT_EQ(HasMeta(row.pattern, Style::posix), row.posix);
    EXPECT_EQ(HasMeta(row.pattern, Style::windows), row.windows);
  }
}

// ---- Glob, on the real disk ----

// Each test gets a new folder under the system's temporary folder, removed afterwards.
class GlobTest : public ::testing::Test {
 protected:
  // Tries up to 100 random names and keeps the first one that create_directory makes new.
  // create_directory returns false for a name that already exists, so a folder left by another run
  // is never reused.
  void SetUp() override {
    std::random_device random;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      const std::filesystem::path candidate = tmp / ("match_test." + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) root_ = candidate.string();
    }
    // A fatal failure in SetUp keeps the test body from running without a root.
    ASSERT_FALSE(root_.empty()) << "no temporary folder";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form of remove_all keeps a failed cleanup from throwing out of TearDown.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::string At(const std::string& relative) const { return root_ + "/" + relative; }

  void MakeFile(const std::string& relative) {
    const std::filesystem::path p = At(relative);
    // Makes the parent folders first, so nested names such as "C2/sub/d.dmp" can be made in one
    // call; names with '[' are made literally.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ASSERT_TRUE(std::filesystem::is_regular_file(p)) << p;
  }
  void MakeDir(const std::string& relative) {
    // create_directories returns false when the folder already exists, so each MakeDir path must
    // be new to the test.
    ASSERT_TRUE(std::filesystem::create_directories(At(relative))) << relative;
  }
  // A link to a target that does not exist; false where the system does not allow links.
  bool MakeDanglingLink(const std::string& relative) {
    std::error_code ec;
    // The target "nowhere" is never created, so the link dangles.
    std::filesystem::create_symlink(At("nowhere"), At(relative), ec);
    return !ec;
  }

  // Globs `root_/relative` and expects the given paths below root_, in that order.
  void ExpectGlob(const std::string& relative, const std::vector<std::string>& expected) {
    SCOPED_TRACE("pattern: " + relative);
    const auto result = Glob(At(relative));
    ASSERT_TRUE(result.ok()) << result.error().text;
    std::vector<std::string> want;
    // Expected paths are cleaned as Glob's results are, so separators written by At compare equal.
    for (const std::string& e : expected) want.push_back(path::Clean(At(e)));
    EXPECT_EQ(*result, want);
  }
  void ExpectGlobError(const std::string& relative) {
    SCOPED_TRACE("pattern: " + relative);
    const auto result = Glob(At(relative));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "syntax error in pattern");
  }

  std::string root_;
};

TEST_F(GlobTest, OneDumpAmongOtherFiles) {
  MakeFile("C1/Game.dmp");
  MakeFile("C1/Game.log");
  MakeFile("C1/Diagnostics.txt");
  ExpectGlob("C1/*.dmp", {"C1/Game.dmp"});
  // The pattern is cleaned first, as the caller builds it with Join.
  const auto joined = Glob(path::Join({root_ + "/C1/", "*.dmp"}));
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, std::vector<std::string>{path::Clean(At("C1/Game.dmp"))});
}

TEST_F(GlobTest, TwoDumpsInByteOrder) {
  MakeFile("C1/c.dmp");
  MakeFile("C1/a.dmp");
  MakeFile("C1/B.dmp");
  // Results are sorted by byte value, and capital 'B' sorts before lower-case 'a'.
  ExpectGlob("C1/*.dmp", {"C1/B.dmp", "C1/a.dmp", "C1/c.dmp"});
}

TEST_F(GlobTest, CapitalExtensionDoesNotMatch) {
  MakeFile("C1/GAME.DMP");
  ExpectGlob("C1/*.dmp", {});
}

TEST_F(GlobTest, EveryKindOfEntryCounts) {
  MakeDir("C1/x.dmp");
  MakeFile("C1/y.log");
  // A folder named x.dmp is listed like a file: Glob does not filter by kind.
  ExpectGlob("C1/*.dmp", {"C1/x.dmp"});
  // A dangling link is listed too, so names are taken from the folder without following links. The
  // check is skipped where links cannot be made.
  if (MakeDanglingLink("C1/z.dmp")) ExpectGlob("C1/*.dmp", {"C1/x.dmp", "C1/z.dmp"});
}

TEST_F(GlobTest, MissingOrUnlistableFolderGivesNothing) {
  // A missing folder, a regular file used as a folder and an empty folder all give an empty list,
  // not an error.
  ExpectGlob("missing/*.dmp", {});
  MakeFile("file");
  ExpectGlob("file/*.dmp", {});
  MakeDir("empty");
  ExpectGlob("empty/*.dmp", {});
}

// A pattern without wildcards names itself, unchanged, when the entry exists (even as a
// dangling link).
TEST_F(GlobTest, PatternWithoutMeta) {
  MakeFile("C1/Game.dmp");
  using Paths = std::vector<std::string>;
  const std::string game = At("C1/Game.dmp");
  auto result = Glob(game);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Paths{game});
  // Without metacharacters the path comes back as given, doubled slash included, not cleaned.
  result = Glob(At("C1//Game.dmp"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Paths{At("C1//Game.dmp")});
  // A missing entry gives an empty list, not an error.
  result = Glob(At("C1/Other.dmp"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Paths{});
  if (MakeDanglingLink("dangling")) {
    result = Glob(At("dangling"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, Paths{At("dangling")});
  }
}

TEST_F(GlobTest, MalformedFolderPartNeedsNamesToCompare) {
  // The crash folder "cr[ash" sits in "parent"; "cr[ash" is a malformed class.
  ExpectGlob("missing/cr[ash/*.dmp", {});
  MakeDir("parent");
  // "parent" exists but holds no names to compare with "cr[ash".
  ExpectGlob("parent/cr[ash/*.dmp", {});
  MakeFile("parent/cr[ash/Game.dmp");
  // Now "parent" holds the folder "cr[ash", so the malformed element is compared and reported.
  ExpectGlobError("parent/cr[ash/*.dmp");
  // A malformed last element likewise needs a name in the folder.
  MakeDir("empty");
  // The folder is empty, so the malformed last element meets no name and gives no error.
  ExpectGlob("empty/*.dmp[", {});
  // With names to compare against, the malformed pattern is reported.
  ExpectGlobError("parent/cr[ash/*.dmp[");
}

TEST_F(GlobTest, WellFormedBracketInFolderIsAWildcard) {
  // "C[1]" is a class matching "C1", not the folder literally named "C[1]".
  MakeFile("C[1]/a.dmp");
  MakeFile("C1/b.dmp");
  // The file a.dmp under the folder literally named "C[1]" is left out.
  ExpectGlob("C[1]/*.dmp", {"C1/b.dmp"});
}

TEST_F(GlobTest, WildcardInFolderPart) {
  MakeFile("C1/a.dmp");
  MakeFile("C2/b.dmp");
  MakeFile("C2/c.log");
  MakeFile("C2/sub/d.dmp");
  MakeFile("D1/e.dmp");
  MakeFile("Cfile.dmp");
  // "Cfile.dmp" matches 'C*' but is a file, so nothing is listed below it; C2/c.log and the folder
  // "sub" do not end in .dmp.
  ExpectGlob("C*/*.dmp", {"C1/a.dmp", "C2/b.dmp"});
  // '?' takes any first letter, so D1 matches as well as C1 and C2.
  ExpectGlob("?[12]/*.dmp", {"C1/a.dmp", "C2/b.dmp", "D1/e.dmp"});
  ExpectGlob("C*/*/*.dmp", {"C2/sub/d.dmp"});
  ExpectGlob("X*/*.dmp", {});
}

}  // namespace
}  // namespace platform
