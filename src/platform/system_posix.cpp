// The process's surroundings on POSIX: arguments and environment are already bytes.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"

namespace platform {
namespace {

// One write may take only part of the text, so the rest is sent again. EINTR is retried, and other
// errors end it quietly.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken console
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Nothing comes back only for an unset variable; a variable set to an empty value gives "".
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  // readlink does not add a terminator; its returned count sizes the string, and a count of zero
  // or an error gives "".
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

std::tm LocalTime(std::time_t t) {
  // localtime_r fills this struct rather than shared static storage; on failure it stays zeroed.
  std::tm result{};
  ::localtime_r(&t, &result);
  return result;
}

}  // namespace platform
