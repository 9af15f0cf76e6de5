// Test support: reading the program's standard error, where each log line starts with its local
// date and time ("2024/05/17 09:30:00 copy to ... failed: ...").
#pragma once

#include <string>
#include <vector>

namespace testutil {

// True when `err` has the log line "yyyy/mm/dd hh:mm:ss <message>", the message whole.
bool HasLogLine(const std::string& err, const std::string& message);

// True when `err` has a log line whose message begins with `start`.
bool HasLogLineStarting(const std::string& err, const std::string& start);

// The lines of standard error as the run's outcome shows in them: a log line without its
// "yyyy/mm/dd hh:mm:ss " stamp, any other line as it is.
std::vector<std::string> UnstampedLines(const std::string& err);

// The line of standard error that tells how the run ended: the "panic: " line of a fatal stop,
// otherwise the last log line (the message's fate, for a run that got that far), leaving out
// the filing's report of success; "" when there is none.
std::string OutcomeLine(const std::string& err);

// `text` with every character that means something in a regular expression escaped.
std::string RegexEscape(const std::string& text);

// `text` cut to its first 2000 bytes, for a failure message.
std::string Clip(const std::string& text);

// The one line of --check's output for the check `name` ("ok   name: …", "warn …", "FAIL …");
// "" when there is none.
std::string CheckLine(const std::string& out, const std::string& name);

}  // namespace testutil
