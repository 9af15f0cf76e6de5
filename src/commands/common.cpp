// What the commands share: options, times and ages.
#include "commands/common.h"

#include <algorithm>
#include <cstdio>

#include "platform/system/system.h"
#include "run.h"

namespace crashreport::commands {

// Each argument must equal a switch's name exactly, and a match sets its flag, so a switch given
// twice is simply set again. The first unknown argument stops the loop and returns false; switches
// matched before it stay set. An empty `args` returns true and sets nothing.
bool ParseSwitches(std::string_view command, const std::vector<std::string>& args,
                   const std::vector<Switch>& switches) {
  for (const std::string& arg : args) {
    const auto known = std::find_if(switches.begin(), switches.end(),
                                    [&](const Switch& s) { return s.name == arg; });
    if (known == switches.end()) {
      platform::WriteStderr("crashreport " + std::string(command) + ": unknown option " + arg +
                            "\n" + crashreport::Usage());
      return false;
    }
    *known->given = true;
  }
  return true;
}

std::string FormatAge(std::chrono::system_clock::duration age) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // duration_cast truncates toward zero, and a negative age (a time to come) is clamped to 0 here.
  // Each unit starts at two of itself: 119 s stays "119 s", 7199 s is "119 min", 7200 s is "2 h",
  // and 172800 s is "2 d".
  if (seconds < 120) return std::to_string(std::max<long long>(seconds, 0)) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  // floor rounds down, where duration_cast would round toward zero, so a time before the epoch
  // falls on the previous day and the time of day below is never negative.
  const auto days = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(when - days)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace crashreport::commands
