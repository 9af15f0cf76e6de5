// A point of time written as its UTC date and time, for tests that drive the clock.
#pragma once

#include <chrono>

namespace testutil {

// Utc(1994, 11, 6, 8, 49, 37) => Sun, 06 Nov 1994 08:49:37 GMT
inline std::chrono::system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh, int mm,
                                                 int ss, int ms = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) +
         std::chrono::milliseconds(ms);
}

}  // namespace testutil
