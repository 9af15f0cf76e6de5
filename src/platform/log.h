// The logger: one line on standard error, prefixed with the local date and time; and the same
// line, with the time in UTC and the run's id, appended to the log file when there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// "2026/12/15 09:04:05 message\n"
std::string FormatLogLine(const std::tm& local_time, std::string_view message);

// "2026-12-15T09:04:05.123Z 0123456789abcdef message\n": the time in UTC to the millisecond,
// then the run's id, so that the lines of runs that write at once can be told apart. A line
// break inside `message` goes on the next line after a tab, so that every line of the file
// that does not begin with a tab begins a message.
std::string FormatLogFileLine(std::chrono::system_clock::time_point when, std::string_view run_id,
                              std::string_view message);

// The size at which the log file is renamed to `<file>.1`, replacing the one before, and a new
// file begun.
inline constexpr std::uint64_t kLogFileBound = 1 << 20;

// From now on, for the whole process, every Log line also goes to the file at `path` as
// FormatLogFileLine writes it with `run_id`: each line one append at the end of the file, so
// the lines of runs at once never mix. The file's folder is made when missing. Once an append
// leaves the file at `bound` bytes or more, the file is renamed to `path` + ".1" (the lock file
// `path` + ".lock" keeps concurrent runs from renaming twice; a line may land in either file).
// A file that cannot be written is said once on standard error, and the process goes on without
// it. An empty `path` turns the file off.
void SetLogFile(std::string path, std::string run_id, std::uint64_t bound = kLogFileBound);

// Writes FormatLogLine(now, message) to standard error in one piece, and to the log file.
void Log(std::string_view message);

// Writes `message` to the log file only: for what the run shows on standard error in a form of
// its own (its fatal stop), so that the file holds it too.
void LogToFile(std::string_view message);

}  // namespace platform
