// The wait that a Retry-After header asks for, as sent with a 429 or a 503 answer.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace platform::http {

// The longest wait taken from a Retry-After value; anything longer is taken for a mistake.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The wait from `now` that `value` asks for:
//   "120", " 120\t"                    => 120 s  (delta-seconds; blanks around are allowed)
//   "Sun, 06 Nov 1994 08:49:37 GMT"    => the time from `now` until then   (IMF-fixdate)
//   "Sunday, 06-Nov-94 08:49:37 GMT"   => the same               (the obsolete RFC 850 form)
//   "Sun Nov  6 08:49:37 1994"         => the same               (the asctime form)
// A date's wait is rounded up to whole seconds; a date already past gives 0 s. A two-digit year
// is the one from 49 years before `now` to 50 years after. The day name must be one, but is not
// checked against the date.
// Nothing for anything else: empty, signed, fractional or otherwise unreadable values,
// impossible dates (Feb 30, 24:00:00), and waits longer than kMaxRetryAfter.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace platform::http
