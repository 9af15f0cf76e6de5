#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace platform
