/*
 * Checks how a Retry-After value becomes a wait. ParseRetryAfter takes the header text and a clock
 * reading and gives a whole number of seconds or nothing; it reads delta-seconds and the three
 * HTTP date forms. A date is measured from the reading, a date already past gives zero, and
 * anything over 3600 seconds is refused like unreadable text. BusyWait then turns a busy
 * response's header into the wait before the next try, with a floor of one second.
 */
#include "platform/http/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "delivery.h"
#include "utc_time.h"

namespace platform::http {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

using testutil::Utc;

TEST(RetryAfterTest, ParseRetryAfter) {
  // Against this reading, 08:51:07 the same day is 90 seconds ahead and 09:49:37 exactly 3600; one
  // second more, 09:49:38, gives nothing, so 3600 is the longest wait accepted in either form.
  const system_clock::time_point now = Utc(1994, 11, 6, 8, 49, 37);  // a Sunday
  const std::optional<seconds> none;
  struct Case {
    std::string value;
    // Nothing is wanted both for refused text and for a wait over the limit, so the result cannot
    // tell the two apart.
    std::optional<seconds> want;
    // The clock reading each row is parsed against; a date at or before it gives zero, never a
    // negative wait.
    system_clock::time_point at;
  };
  // In the leap-second row, second 60 of 08:49 counts as 08:50:00, which is 23 seconds after
  // 08:49:37. In the last RFC 850 row, 31-Dec-99 23:59:59 read at the first second of 2000 is one
  // second past and gives zero.
  const Case cases[] = {
      // delta-seconds
      {"0", seconds(0), now},
      {"120", seconds(120), now},
      {" 120\t", seconds(120), now},
      {"0007", seconds(7), now},
      {"3600", seconds(3600), now},
      {"3601", none, now},
      {"99999999999999999999999999", none, now},
      {"", none, now},
      {" \t ", none, now},
      {"-5", none, now},
      {"+5", none, now},
      {"1.5", none, now},
      {"5s", none, now},
      {"5 5", none, now},
      {"0x10", none, now},
      {"\xd9\xa1\xd9\xa2", none, now},  // Arabic-Indic digits
      {"\n5", none, now},

      // IMF-fixdate
      {"Sun, 06 Nov 1994 08:51:07 GMT", seconds(90), now},
      {"  Sun, 06 Nov 1994 08:51:07 GMT\t", seconds(90), now},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0), now},
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0), now},
      {"Thu, 01 Jan 1970 00:00:00 GMT", seconds(0), now},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(3600), now},
      {"Sun, 06 Nov 1994 09:49:38 GMT", none, now},
      {"Fri, 31 Dec 9999 23:59:59 GMT", none, now},
      {"Mon, 01 Jan 0001 00:00:00 GMT", seconds(0), now},
      {"Sun, 06 Nov 1994 08:49:36 GMT", seconds(0), Utc(1994, 11, 6, 8, 49, 37, 999)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0), Utc(1994, 11, 6, 8, 49, 37, 999)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(3600), Utc(1994, 11, 6, 8, 49, 37, 1)},
      {"Sun, 06 Nov 1994 09:49:38 GMT", none, Utc(1994, 11, 6, 8, 49, 37, 999)},
      {"Sun, 06 Nov 1994 08:49:38 GMT", seconds(1), Utc(1994, 11, 6, 8, 49, 37, 250)},
      {"Sun, 06 Nov 1994 08:49:60 GMT", seconds(23), now},  // a leap second
      {"Mon, 06 Nov 1994 08:50:37 GMT", seconds(60), now},  // the day name is not checked
      {"Sun, 06 Nov 1994 08:50:37 UTC", none, now},
      {"Sun, 06 Nov 1994 08:50:37", none, now},
      {"Sun, 06 Nov 1994 08:50:37 GMT x", none, now},
      {"sun, 06 nov 1994 08:50:37 gmt", none, now},
      {"Sun,  6 Nov 1994 08:50:37 GMT", none, now},
      {"Sun, 06 Nov 94 08:50:37 GMT", none, now},
      {"Sun 06 Nov 1994 08:50:37 GMT", none, now},
      {"Xyz, 06 Nov 1994 08:50:37 GMT", none, now},
      {"Sun, 06 Nox 1994 08:50:37 GMT", none, now},
      {"Tue, 29 Feb 1994 08:50:37 GMT", none, now},
      {"Sun, 00 Nov 1994 08:50:37 GMT", none, now},
      {"Sun, 06 Nov 1994 24:00:00 GMT", none, now},
      {"Sun, 06 Nov 1994 08:60:00 GMT", none, now},
      {"Sun, 06 Nov 1994 08:50:61 GMT", none, now},
      {"Sun, 06 Nov 1994 8:50:37 GMT", none, now},

      // the obsolete RFC 850 form
      {"Sunday, 06-Nov-94 08:50:37 GMT", seconds(60), now},
      {"Sunday, 06-Nov-94 08:40:37 GMT", seconds(0), now},
      {"Sun, 06-Nov-94 08:50:37 GMT", none, now},
      {"Sunday, 06-Nov-1994 08:50:37 GMT", none, now},
      {"Sunday, 6-Nov-94 08:50:37 GMT", none, now},
      // The century puts the date from 49 years before now to 50 years after: in 2024, "74" is
      // 2074 (too far ahead to wait for), "75" is 1975 (long past) and "24" is this year; on
      // the last day of 1999, "00" is the next day.
      {"Saturday, 01-Jun-24 00:10:00 GMT", seconds(600), Utc(2024, 6, 1, 0, 0, 0)},
      {"Sunday, 01-Jun-74 00:00:00 GMT", none, Utc(2024, 6, 1, 0, 0, 0)},
      {"Sunday, 01-Jun-75 00:00:00 GMT", seconds(0), Utc(2024, 6, 1, 0, 0, 0)},
      {"Saturday, 01-Jan-00 00:00:30 GMT", seconds(31), Utc(1999, 12, 31, 23, 59, 59)},
      {"Friday, 31-Dec-99 23:59:59 GMT", seconds(0), Utc(2000, 1, 1, 0, 0, 0)},

      // asctime
      {"Sun Nov  6 08:50:37 1994", seconds(60), now},
      {"Sun Nov 06 08:50:37 1994", seconds(60), now},
      {"Sun Nov 16 08:50:37 1994", none, now},
      {"Sat Nov  5 08:50:37 1994", seconds(0), now},
      {"Sun Nov 6 08:50:37 1994", none, now},
      {"Sun Nov  6 08:50:37 1994 GMT", none, now},
      {"Sun Nov  6 08:50:37 94", none, now},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    // An empty optional equals only another empty one, so a row wanting nothing fails if any wait
    // comes back.
    EXPECT_EQ(ParseRetryAfter(c.value, c.at), c.want);
  }
}

// A busy answer is never sent again at once, whatever its Retry-After says.
TEST(BusyWaitTest, WaitsAtLeastOneSecond) {
  // BusyWait is given no clock, so against the running clock this date has long passed.
  const std::string past = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::optional<std::string> value;  // nothing: no Retry-After header
    // Every refused or past value gets the one-second floor, and so does a value over the 3600
    // limit, such as 7200, instead of its own number.
    seconds want;
  } cases[] = {
      {std::nullopt, seconds(1)}, {"0", seconds(1)}, {"-5", seconds(1)},   {past, seconds(1)},
      {"unreadable", seconds(1)}, {"3", seconds(3)}, {"7200", seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    Response response;
    response.status = 429;
    // Headers hold a list of values per name; each row that has a value sets exactly one.
    if (c.value) response.headers["Retry-After"] = {*c.value};
    EXPECT_EQ(crashreport::BusyWait(response), c.want);
  }
}

}  // namespace
}  // namespace platform::http
