/*
 * Reads the program's standard error and output. Log lines begin with a 20-character "yyyy/mm/dd
 * hh:mm:ss " stamp, which IsStamp recognizes so that the search functions can match after it and
 * UnstampedLines can strip it. OutcomeLine uses the unstamped lines to pick the line reporting a
 * run's outcome. CheckLine finds a named status line.
 */
#include "log_lines.h"

#include <regex>
#include <sstream>

namespace testutil {

namespace {

// "yyyy/mm/dd hh:mm:ss " at the start of a line: 20 characters.
constexpr std::size_t kStampSize = 20;

bool IsStamp(const std::string& line) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The size test keeps substr in range, so a line shorter than a stamp is never treated as
  // stamped.
  return line.size() >= kStampSize && std::regex_match(line.substr(0, kStampSize), stamp);
}

}  // namespace

bool HasLogLine(const std::string& err, const std::string& message) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (IsStamp(line) && line.substr(kStampSize) == message) return true;
  }
  return false;
}

bool HasLogLineStarting(const std::string& err, const std::string& start) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (IsStamp(line) && line.compare(kStampSize, start.size(), start) == 0) return true;
  }
  return false;
}

std::vector<std::string> UnstampedLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(IsStamp(line) ? line.substr(kStampSize) : line);
  }
  return lines;
}

std::string OutcomeLine(const std::string& err) {
  const std::vector<std::string> lines = UnstampedLines(err);
  for (const std::string& line : lines) {
    // A "panic: " line anywhere wins over the last line.
    if (line.rfind("panic: ", 0) == 0) return line;
  }
  // The last line, not counting the filing's report of success nor the
  // diagnostics stage's note that the tool was not needed.
  for (std::size_t i = lines.size(); i >= 1; --i) {
    const std::string& line = lines[i - 1];
    if (line.rfind("filed the crash folder at ", 0) == 0) continue;
    if (line.find("; the diagnostics tool was not run") != std::string::npos) continue;
    return line;
  }
  return "";
}

std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // "$&" stands for the whole match, so each special character gets a backslash before it: "a.b"
  // becomes "a\.b".
  return std::regex_replace(text, special, R"(\$&)");
}

std::string Clip(const std::string& text) {
  constexpr std::size_t kShown = 2000;
  if (text.size() <= kShown) return text;
  // For 2500 bytes this keeps the first 2000 and appends "... (2500 bytes)".
  return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string CheckLine(const std::string& out, const std::string& name) {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    // When there is no newline, npos as the length takes the rest of the output.
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    for (const char* status : {"ok   ", "warn ", "FAIL "}) {
      // Each status is five characters with padding, so "warn " + name + ": " must start the line.
      if (line.rfind(status + name + ": ", 0) == 0) return line;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace testutil
