// The logger: one line on standard error, prefixed with the local date and time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// "2026/12/15 09:04:05 message\n"
std::string FormatLogLine(const std::tm& local_time, std::string_view message);

// Writes FormatLogLine(now, message) to standard error in one piece.
void Log(std::string_view message);

}  // namespace platform
