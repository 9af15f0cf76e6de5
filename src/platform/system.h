// The process's surroundings: arguments, environment, console, clock.
// Everything is UTF-8; the Windows side converts at this boundary.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The command line, program path first.
std::vector<std::string> Arguments(int argc, char** argv);

// The value of an environment variable; nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

// The path of the running executable.
std::string ExecutablePath();

// Writes the bytes to standard output or standard error in one piece and flushes.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Broken-down local time.
std::tm LocalTime(std::time_t t);

}  // namespace platform
