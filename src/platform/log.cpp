#include "platform/log.h"

#include <cstdio>

#include "platform/system/system.h"

namespace platform {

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

void Log(std::string_view message) {
  WriteStderr(FormatLogLine(LocalTime(std::time(nullptr)), message));
}

}  // namespace platform
