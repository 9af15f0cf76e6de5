#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

TEST(LogLine, PadsEveryField) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(platform::FormatLogLine(t, "false"), "2026/01/05 07:03:09 false\n");
  t.tm_year = 999 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(platform::FormatLogLine(t, "true"), "0999/12/31 23:59:59 true\n");
}

}  // namespace
