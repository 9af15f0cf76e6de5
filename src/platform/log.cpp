#include "platform/log.h"

#include <cstdio>
#include <utility>

#include "platform/fs/append.h"
#include "platform/fs/fs.h"
#include "platform/path.h"
#include "platform/system/system.h"

namespace platform {
namespace {

// The process's log file, set once at start-up.
struct LogFile {
  std::string path;  // empty: no log file
  std::string run_id;
  std::uint64_t bound = kLogFileBound;
  bool made_folder = false;
};

LogFile& TheLogFile() {
  static LogFile file;
  return file;
}

// Says on standard error that the log file cannot be written, and turns it off.
void GiveUp(LogFile& file, const Error& error) {
  file.path.clear();
  WriteStderr(FormatLogLine(LocalTime(std::time(nullptr)),
                            "cannot write the log file, going on without it: " + error.text));
}

void AppendLine(std::string_view message) {
  LogFile& file = TheLogFile();
  if (file.path.empty()) return;
  const std::string line =
      FormatLogFileLine(std::chrono::system_clock::now(), file.run_id, message);
  Result<std::uint64_t> size = fs::AppendToFile(file.path, line);
  if (!size && size.error().kind == ErrorKind::not_exist && !file.made_folder) {
    // The state folder of a first run on this machine: made once, then tried again.
    file.made_folder = true;
    if (Result<void> made = fs::MkdirAll(path::Dir(file.path), 0700); !made) {
      GiveUp(file, made.error());
      return;
    }
    size = fs::AppendToFile(file.path, line);
  }
  if (!size) {
    GiveUp(file, size.error());
    return;
  }
  if (*size < file.bound) return;
  // A rename that fails leaves the file as it is, to be tried again after the next line.
  (void)fs::RenameWhenLarge(file.path, file.path + ".1", file.bound, file.path + ".lock");
}

}  // namespace

std::string FormatLogLine(const std::tm& local_time, std::string_view message) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local_time.tm_year + 1900,
                local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

std::string FormatLogFileLine(std::chrono::system_clock::time_point when, std::string_view run_id,
                              std::string_view message) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  std::string line = stamp;
  line.append(run_id).push_back(' ');
  for (char c : message) {
    line.push_back(c);
    if (c == '\n') line.push_back('\t');
  }
  // A message that ends in a line break ends the line there.
  if (!message.empty() && message.back() == '\n') {
    line.pop_back();
  } else {
    line.push_back('\n');
  }
  return line;
}

void SetLogFile(std::string path, std::string run_id, std::uint64_t bound) {
  TheLogFile() = LogFile{std::move(path), std::move(run_id), bound, false};
}

void Log(std::string_view message) {
  WriteStderr(FormatLogLine(LocalTime(std::time(nullptr)), message));
  AppendLine(message);
}

void LogToFile(std::string_view message) { AppendLine(message); }

}  // namespace platform
