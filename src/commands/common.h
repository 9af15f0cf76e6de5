// What the commands that post no crash share: their exit statuses, their options, and times and
// ages written for people.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace crashreport::commands {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a check failed; something is left waiting
inline constexpr int kExitUsage = 2;

// An option a command takes, and where to note that it was given.
struct Switch {
  std::string_view name;  // "--json"
  bool* given;
};

// Sets the switches named in `args` (the arguments after the command); false, with a line on
// standard error and the usage listing, for anything else.
bool ParseSwitches(std::string_view command, const std::vector<std::string>& args,
                   const std::vector<Switch>& switches);

// How long ago something was made: "12 s", "5 min", "3 h", "2 d"; "0 s" for a time to come.
std::string FormatAge(std::chrono::system_clock::duration age);

// A point in time, in UTC to the second, as RFC 3339 writes it: "2026-05-01T10:20:30Z".
std::string FormatTime(std::chrono::system_clock::time_point when);

}  // namespace crashreport::commands
