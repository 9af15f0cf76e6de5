#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(QuoteTest, EscapesLikeTheErrorLines) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b", R"("a b")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      // Printable non-ASCII characters stay as they are.
      {"\xc3\xa9", "\"\xc3\xa9\""},                                  // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD written out is fine
      // Bytes that are not UTF-8: one \x.. per bad byte, lower-case hex.
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated 日
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\xff\xc3\xa9\""},
      // Characters that do not print.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(IsValidUtf8Test, AcceptsWellFormedTextOnly) {
  const struct {
    std::string input;
    bool want;
  } cases[] = {
      {"", true},
      {"abc", true},
      {std::string("a\0b", 3), true},
      {"\xc3\xa9", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xe6\x97", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"abc\xc3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input));
    EXPECT_EQ(IsValidUtf8(c.input), c.want);
  }
}

TEST(AsciiCaseTest, ChangesOnlyTheAsciiLetters) {
  const struct {
    std::string input;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"already lower 123", "already lower 123"},
      {"@[`{", "@[`{"},                          // the neighbours of the letters stay
      {"CAF\xc3\x89", "caf\xc3\x89"},            // É is not ASCII: its bytes stay
      {"\xc3\x80\xc3\x9a", "\xc3\x80\xc3\x9a"},  // nor do continuation bytes look like letters
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input));
    EXPECT_EQ(ToLowerAscii(c.input), c.lower);
  }
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    EXPECT_EQ(ToLowerAscii(c), upper ? static_cast<char>(c + 32) : c);
    EXPECT_EQ(ToUpperAscii(c), lower ? static_cast<char>(c - 32) : c);
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower);
  }
}

TEST(AsciiCaseTest, EqualsIgnoreCase) {
  const struct {
    std::string a;
    std::string b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"ACCEPT", "accept", true},
      {"dmp", "DmP", true},
      {"Accept", "Accept2", false},
      {"Accept", "Expect", false},
      // Bytes that differ in bit 5 but are not letters are different.
      {"-", "\r", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: only ASCII folds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.a) + " " + Quote(c.b));
    EXPECT_EQ(EqualsIgnoreCaseAscii(c.a, c.b), c.want);
    EXPECT_EQ(EqualsIgnoreCaseAscii(c.b, c.a), c.want);
  }
}

TEST(HexDigitTest, ClassAndValue) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    SCOPED_TRACE(digits.substr(i, 1));
    EXPECT_TRUE(IsHexDigit(digits[i]));
    EXPECT_EQ(HexDigitValue(digits[i]), values[i]);
  }
  for (const char c : std::string("gG/:@`xX \xff")) {
    SCOPED_TRACE(Quote(std::string(1, c)));
    EXPECT_FALSE(IsHexDigit(c));
  }
  EXPECT_TRUE(IsAsciiDigit('0'));
  EXPECT_TRUE(IsAsciiDigit('9'));
  EXPECT_FALSE(IsAsciiDigit('a'));
  EXPECT_FALSE(IsAsciiDigit('/'));
  EXPECT_FALSE(IsAsciiDigit(':'));
}

TEST(TrimTest, TakesTheBlanksOffBothEnds) {
  const std::string_view ini = " \t\r\f\v";
  const struct {
    std::string input;
    std::string_view blanks;
    std::string want;
  } cases[] = {
      {"", kBlanks, ""},
      {" ", kBlanks, ""},
      {" \t \t", kBlanks, ""},
      {"a", kBlanks, "a"},
      {" \ta b\t ", kBlanks, "a b"},
      {"a  b", kBlanks, "a  b"},                            // inner blanks stay
      {"a\r\n", kBlanks, "a\r\n"},                          // only space and tab by default
      {"\xc2\xa0x\xc2\xa0", kBlanks, "\xc2\xa0x\xc2\xa0"},  // no-break space is not a blank
      {" value\r", ini, "value"},
      {"\f\v key \t", ini, "key"},
      {"\r\n", ini, "\n"},
      {"x", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input) + " without " + Quote(c.blanks));
    EXPECT_EQ(Trim(c.input, c.blanks), c.want);
  }
}

TEST(DecodeUtf8Test, ReadsOneCharacter) {
  const struct {
    std::string input;
    std::size_t at;
    char32_t code;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", 0, U'a', 1, true},
      {std::string("\0", 1), 0, 0, 1, true},
      {"\x7f", 0, 0x7F, 1, true},
      {"\xc2\x80", 0, 0x80, 2, true},
      {"x\xc3\xa9y", 1, 0xE9, 2, true},
      {"\xdf\xbf", 0, 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0, 0x800, 3, true},
      {"\xe6\x97\xa5", 0, 0x65E5, 3, true},
      {"\xed\x9f\xbf", 0, 0xD7FF, 3, true},
      {"\xee\x80\x80", 0, 0xE000, 3, true},
      {"\xef\xbf\xbd", 0, 0xFFFD, 3, true},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, true},
      // Bytes that start nothing: one byte.
      {"\x80", 0, kReplacementCharacter, 1, false},
      {"\xbf", 0, kReplacementCharacter, 1, false},
      {"\xc0\xaf", 0, kReplacementCharacter, 1, false},  // overlong "/"
      {"\xc1\xbf", 0, kReplacementCharacter, 1, false},
      {"\xf5\x80\x80\x80", 0, kReplacementCharacter, 1, false},
      {"\xff", 0, kReplacementCharacter, 1, false},
      // A good start cut short: the good start.
      {"\xc3", 0, kReplacementCharacter, 1, false},
      {"\xc3(", 0, kReplacementCharacter, 1, false},
      {"\xe6\x97", 0, kReplacementCharacter, 2, false},
      {"\xe6\x97x", 0, kReplacementCharacter, 2, false},
      {"\xf0\x9f\x98", 0, kReplacementCharacter, 3, false},
      {"\xf0\x9f\x98\xc3\xa9", 0, kReplacementCharacter, 3, false},
      // A second byte outside the lead's range.
      {"\xe0\x80\xaf", 0, kReplacementCharacter, 1, false},      // overlong
      {"\xed\xa0\x80", 0, kReplacementCharacter, 1, false},      // a surrogate
      {"\xf0\x80\x80\x80", 0, kReplacementCharacter, 1, false},  // overlong
      {"\xf4\x90\x80\x80", 0, kReplacementCharacter, 1, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input) + " at " + std::to_string(c.at));
    const Utf8Char got = DecodeUtf8(c.input, c.at);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.valid, c.valid);
  }
}

}  // namespace
}  // namespace platform
