#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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
      // Format characters of recent Unicode versions.
      {"\xe0\xa2\x90", R"("\u0890")"},          // Arabic pound mark above
      {"\xe0\xa3\xa2", R"("\u08e2")"},          // Arabic disputed end of ayah
      {"\xf0\x91\x82\xbd", R"("\U000110bd")"},  // Kaithi number sign
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},  // musical symbol begin beam
      {"\xd8\x9c", R"("\u061c")"},              // Arabic letter mark
      {"\xe1\xa0\x8e", R"("\u180e")"},          // Mongolian vowel separator
      // Spaces other than U+0020.
      {"\xe1\x9a\x80", R"("\u1680")"},
      {"\xe2\x80\x80", R"("\u2000")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      // Unassigned code points, in every plane.
      {"\xcd\xb8", R"("\u0378")"},
      {"\xef\xbf\xb0", R"("\ufff0")"},
      {"\xf0\x9f\xbf\xbd", R"("\U0001fffd")"},
      {"\xf0\xaf\xbf\xbd", R"("\U0002fffd")"},
      {"\xf1\x80\x80\x80", R"("\U00040000")"},
      {"\xf3\xa0\x82\x80", R"("\U000e0080")"},
      // Private use in plane 15.
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // Marks, numbers, symbols and recent letters print.
      {"e\xcc\x81", "\"e\xcc\x81\""},                // e and a combining acute accent
      {"\xd9\xa3", "\"\xd9\xa3\""},                  // Arabic-Indic digit three
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
      {"\xf0\x9f\x9b\x9c", "\"\xf0\x9f\x9b\x9c\""},  // wireless, new in Unicode 15
      {"\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},  // first ideograph of extension H
      {"\xf0\x9d\x85\xb2", "\"\xf0\x9d\x85\xb2\""},  // the symbol just before U+1D173
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

// Every code point that UTF-8 can carry, against the Unicode data itself: letters, marks,
// numbers, punctuation, symbols and U+0020 pass through, everything else is escaped in the form
// that its value calls for.
TEST(QuoteTest, EscapesExactlyTheCodePointsThatDoNotPrint) {
  const std::string data = "/usr/share/unicode/UnicodeData.txt";
  std::ifstream in(data);
  if (!in) GTEST_SKIP() << data << " is missing: the test needs Debian's unicode-data package";
  std::vector<bool> printable(0x110000, false);
  std::int32_t range_first = -1;
  for (std::string line; std::getline(in, line);) {
    const std::size_t name_at = line.find(';');
    const std::size_t category_at = line.find(';', name_at + 1);
    ASSERT_NE(category_at, std::string::npos) << line;
    const auto code = static_cast<std::int32_t>(std::stoul(line.substr(0, name_at), nullptr, 16));
    const std::string name = line.substr(name_at + 1, category_at - name_at - 1);
    const char category = line[category_at + 1];
    const bool prints = std::string_view("LMNPS").find(category) != std::string_view::npos;
    // A block of like code points is listed as its first and its last.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0) {
      range_first = code;
      continue;
    }
    const std::int32_t first =
        name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0 ? range_first : code;
    ASSERT_GE(first, 0) << line;
    for (std::int32_t c = first; c <= code; ++c) printable[c] = prints || c == 0x20;
  }
  ASSERT_TRUE(printable['A']);

  // The UTF-8 form of `c`, and what Quote must make of it between the quotes.
  const auto utf8 = [](std::int32_t c) -> std::string {
    if (c < 0x800) {
      return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    if (c < 0x10000) {
      return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    }
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  };
  const auto quoted = [&](std::int32_t c) -> std::string {
    if (printable[c]) return utf8(c);
    char escape[16];
    std::snprintf(escape, sizeof escape, c < 0x10000 ? "\\u%04x" : "\\U%08x",
                  static_cast<unsigned>(c));
    return escape;
  };
  // A block of code points at a time; a block that differs is gone through one by one.
  int mismatches = 0;
  constexpr std::int32_t kBlock = 0x1000;
  for (std::int32_t block = 0; block < 0x110000; block += kBlock) {
    std::string text;
    std::string want = "\"";
    for (std::int32_t c = std::max(block, 0x80); c < block + kBlock; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates have no UTF-8 form
      text += utf8(c);
      want += quoted(c);
    }
    if (Quote(text) == want + "\"") continue;
    for (std::int32_t c = std::max(block, 0x80); c < block + kBlock && mismatches < 20; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string got = Quote(utf8(c));
      if (got != "\"" + quoted(c) + "\"") {
        ++mismatches;
        ADD_FAILURE() << "U+" << std::hex << c << ": Quote gives " << got << ", want \""
                      << quoted(c) << "\"";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Prints says whether Quote would leave the text as it is, but for its quotes and backslashes.
TEST(PrintsTest, TellsTextThatQuoteWouldLeaveAlone) {
  const struct {
    std::string text;
    bool prints;
  } cases[] = {
      {"", true},
      {"Crash-Windows-1F2E3D4C", true},
      {"Crash 1 (2)", true},
      {R"(C:\Game\"Saved")", true},
      {"Caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", true},
      {"line\nbreak", false},
      {"\r", false},
      {"tab\t", false},
      {"\x1b[2J", false},
      {"\x1b]0;title\x07", false},
      // U+009B, the one-character escape sequence introducer; U+202E, which turns the text's
      // direction.
      {"\xc2\x9b[31m", false},
      {"\xe2\x80\xae.txt", false},
      {"\xff", false},
      {"\xc3", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(Prints(c.text), c.prints);
    // Exactly when Quote escapes nothing but quotes and backslashes.
    std::string plain = "\"";
    for (char ch : c.text) {
      if (ch == '"' || ch == '\\') plain += '\\';
      plain += ch;
    }
    EXPECT_EQ(Quote(c.text) == plain + "\"", c.prints);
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

TEST(Utf8CutPointTest, NeverSplitsAWellFormedCharacter) {
  const struct {
    std::string input;
    std::size_t limit;
    std::size_t want;
  } cases[] = {
      {"", 3, 0},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"a\xc3\xa9", 2, 1},       // é would be split
      {"a\xc3\xa9", 3, 3},       // é ends at the limit
      {"ab\xe2\x82\xac", 4, 2},  // € would be split after one or two of its bytes
      {"ab\xe2\x82\xac", 3, 2},
      {"a\xf0\x9f\x90\x9bz", 4, 1},  // a four-byte character
      {"a\xf0\x9f\x90\x9bz", 5, 5},
      {"ab\xff\xfe", 3, 3},  // an ill-formed byte counts as one character
      {"a\xe2\x82z", 2, 1},  // the start of a character cut short counts as one
      {"a\xe2\x82z", 3, 3},
      {"\x80\x80\x80", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.input) + " at " + std::to_string(c.limit));
    EXPECT_EQ(platform::Utf8CutPoint(c.input, c.limit), c.want);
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

TEST(JsonStringTest, EscapesWhatJsonMustAndReplacesBadUtf8) {
  const struct {
    std::string_view in;
    std::string out;
  } rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad \xff end", "\"bad \xEF\xBF\xBD end\""},
      {"cut \xe6\x97", "\"cut \xEF\xBF\xBD\""},
      {"</script> & \x7f", "\"</script> & \x7f\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(platform::JsonString(row.in), row.out);
    EXPECT_TRUE(platform::IsValidUtf8(platform::JsonString(row.in)));
  }
}

}  // namespace
}  // namespace platform

namespace {

TEST(Utf16ToUtf8Test, ReadsBothByteOrdersAndRefusesBrokenText) {
  using platform::ByteOrder;
  struct Case {
    const char* name;
    std::string bytes;
    ByteOrder order;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", ByteOrder::little_endian, ""},
      {"ASCII, little endian", std::string("a\0=\0", 4), ByteOrder::little_endian, "a="},
      {"ASCII, big endian", std::string("\0a\0=", 4), ByteOrder::big_endian, "a="},
      {"two bytes in UTF-8", std::string("\xE9\0", 2), ByteOrder::little_endian, "\xC3\xA9"},
      {"three bytes in UTF-8", "\x20\xAC", ByteOrder::big_endian, "\xE2\x82\xAC"},
      {"a surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), ByteOrder::big_endian,
       "\xF0\x9F\x98\x80"},
      {"an odd number of bytes", std::string("a\0b", 3), ByteOrder::little_endian, std::nullopt},
      {"a high surrogate at the end", "\x3D\xD8", ByteOrder::little_endian, std::nullopt},
      {"a high surrogate before a letter",
       std::string("\x3D\xD8"
                   "a\0",
                   4),
       ByteOrder::little_endian, std::nullopt},
      {"a low surrogate alone", std::string("\xDE\x00", 2), ByteOrder::big_endian, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Utf16ToUtf8(c.bytes, c.order), c.want);
  }
}

}  // namespace
