/*
 * Checks the log's two line formats and its file output. FormatLogLine pads a broken-down time
 * into a slash-dated line. FormatLogFileLine stamps a UTC time to the millisecond, followed by a
 * run id. SetLogFile sends Log and LogToFile into a file: the file is made along with its folders,
 * appended to across runs, turned off by an empty path, and renamed to path.1 once it reaches a
 * byte bound. Messages strips the 25-character stamp so the file tests compare only the run id and
 * the message.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "files.h"
#include "scoped_temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;

TEST(LogLine, PadsEveryField) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  // tm_mon counts from zero, so 0 prints as 01. Every field is padded to two digits, so 7, 3 and 9
  // print as 07:03:09, and the message follows one blank with a line feed after it.
  EXPECT_EQ(platform::FormatLogLine(t, "false"), "2026/01/05 07:03:09 false\n");
  // tm_year counts from 1900, so 999 - 1900 = -901 stands for the year 999, which must still print
  // as four digits: 0999.
  t.tm_year = 999 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(platform::FormatLogLine(t, "true"), "0999/12/31 23:59:59 true\n");
}

struct FileLineCase {
  const char* name;
  std::chrono::system_clock::time_point when;
  const char* message;
  const char* want;
};

TEST(LogFileLine, StampsTheTimeInUtcAndTheRunId) {
  using namespace std::chrono;
  // The cases pad 7 ms to 007 and cover both ends of the millisecond field: the epoch, an empty
  // time_point, at .000 and the last millisecond of 1999 at .999.
  const sys_days day = 2026y / December / 15;
  // An empty message still leaves the blank after the run id. Each later line of a message starts
  // with a tab. A single trailing line feed is not doubled.
  const FileLineCase cases[] = {
      {"milliseconds padded", day + 9h + 4min + 5s + 7ms, "filed the crash folder at /r/C1",
       "2026-12-15T09:04:05.007Z 0123456789abcdef filed the crash folder at /r/C1\n"},
      {"the epoch", system_clock::time_point{}, "x",
       "1970-01-01T00:00:00.000Z 0123456789abcdef x\n"},
      {"the last millisecond of a year",
       sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms, "",
       "1999-12-31T23:59:59.999Z 0123456789abcdef \n"},
      {"a message of several lines goes on after tabs", day, "refused: 400\nline two\nline three",
       "2026-12-15T00:00:00.000Z 0123456789abcdef refused: 400\n\tline two\n\tline three\n"},
      {"a message that ends its line", day, "text\n",
       "2026-12-15T00:00:00.000Z 0123456789abcdef text\n"},
  };
  for (const FileLineCase& c : cases) {
    // The trace names the failing case, since every case goes through the same EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FormatLogFileLine(c.when, "0123456789abcdef", c.message), c.want);
  }
}

// The lines of a log file, each without its time stamp: "<run id> <message>".
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = testutil::ReadFile(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still taken, up to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // "2026-12-15T09:04:05.007Z " is 25 characters.
    EXPECT_GE(line.size(), 25u) << line;
    // Index 23 holds the 'Z' that closes the UTC time and 24 the blank after it, so the run id
    // starts at 25.
    EXPECT_EQ(line.substr(23, 2), "Z ") << line;
    // A line shorter than the stamp is kept whole: substr(25) would throw on it, and keeping it
    // lets the mismatch show in the comparison.
    lines.push_back(line.size() >= 25 ? line.substr(25) : line);
    // Steps past the line feed. A trailing line feed makes start equal the size, which ends the
    // loop without adding an empty line.
    start = end + 1;
  }
  return lines;
}

// Turns the process's log file off when a test ends, whatever happened in it.
struct LogFileOff {
  ~LogFileOff() { platform::SetLogFile("", ""); }
};

TEST(LogFile, GetsEveryLineWithTheRunIdAndMakesItsFolder) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "state/crashreport/crashreport.log";  // no such folder yet
  // Armed before SetLogFile, so the file is turned off on every way out of the test, early
  // assertion returns included.
  LogFileOff off;
  platform::SetLogFile(path, "00000000000000aa");
  platform::Log("first");
  // LogToFile carries the run id given to SetLogFile, just as Log does.
  platform::LogToFile("only in the file");
  platform::Log("last");
  EXPECT_EQ(Messages(path),
            (std::vector<std::string>{"00000000000000aa first", "00000000000000aa only in the file",
                                      "00000000000000aa last"}));
  // A second run appends to the same file.
  platform::SetLogFile(path, "00000000000000bb");
  // Three lines of the first run plus this one: four lines in the one file.
  platform::Log("next run");
  EXPECT_EQ(Messages(path).size(), 4u);
  EXPECT_EQ(Messages(path).back(), "00000000000000bb next run");
  // Off: nothing more is written.
  platform::SetLogFile("", "00000000000000cc");
  // Logged after the file was turned off, so the count stays at four.
  platform::Log("not in the file");
  EXPECT_EQ(Messages(path).size(), 4u);
}

TEST(LogFile, IsRenamedAsideAtItsBound) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "crashreport.log";
  LogFileOff off;
  // Each line is 25 + 17 + 8 + 1 = 51 bytes; the file is renamed once it holds 200 or more,
  // that is after its fourth line.
  platform::SetLogFile(path, "0123456789abcdef", 200);
  const auto line = [](int i) {
    return "line " + std::string(i < 10 ? "00" : "0") + std::to_string(i);
  };
  // The messages expected for lines from..to, each after the run id and one blank.
  const auto logged = [&](int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("0123456789abcdef " + line(i));
    return lines;
  };
  for (int i = 1; i <= 6; ++i) platform::Log(line(i));
  EXPECT_EQ(Messages(path + ".1"), logged(1, 4));
  EXPECT_EQ(Messages(path), logged(5, 6));
  // The next renaming replaces the older file.
  for (int i = 7; i <= 10; ++i) platform::Log(line(i));
  EXPECT_EQ(Messages(path + ".1"), logged(5, 8));
  EXPECT_EQ(Messages(path), logged(9, 10));
}

}  // namespace
