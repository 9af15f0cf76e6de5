/*
 * Checks a table of inputs against PercentDecode: each valid %XX escape becomes its byte, decoding
 * happens once, '+' is kept, and a '%' without two hex digits is copied as is.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = platform::http;

TEST(PercentDecode, UndoesTheEscapes) {
  // In "%%41" the first '%' is followed by '%', so it stays, and "%41" then decodes to 'A'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"jdoe", "jdoe"},
      {"us%40er", "us@er"},
      {"p%3Ass", "p:ss"},
      {"%2f%2F", "//"},
      {"CORP%5Cjdoe", "CORP\\jdoe"},
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"%00", std::string(1, '\0')},
      {"%25", "%"},
      {"%2541", "%41"},  // decoded once
      {"a+b", "a+b"},    // '+' is no blank here
      // A '%' without two hex digits stays.
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
  };
  for (const auto& [input, expected] : cases) {
    // Tags any failure with its input, since every case shares one EXPECT.
    SCOPED_TRACE(input);
    EXPECT_EQ(http::PercentDecode(input), expected);
  }
}

}  // namespace
