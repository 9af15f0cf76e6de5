// The process's surroundings on POSIX: arguments and environment are already bytes.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/path.h"
#include "platform/system/system.h"

extern char** environ;

namespace platform {
namespace {

// Loops because one write may take only part of the text: with 100 bytes and a write that returns
// 60, the first 60 are dropped from the view and the next call sends the other 40. EINTR is
// retried, and any other error ends the loop without a report.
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

// Each argv entry, argv[0] included, becomes one string of the same bytes with no conversion.
std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Gives nothing only when the variable is unset; a variable that is set to an empty value gives an
// empty string.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  // The third argument 1 makes setenv replace a value that is already set; on failure the error
  // names the variable and the errno text.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Error{"setenv " + name + ": " + std::strerror(errno)};
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> EnvironmentVariables() {
  std::vector<std::pair<std::string, std::string>> variables;
  // The null check covers an environ that is itself null, which ends the walk before the first
  // entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Entries with no '=' or with an empty name are skipped; the split is at the first '=', so
    // "A=b=c" gives the pair ("A", "b=c").
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
  }
  return variables;
}

// /proc/self/cmdline holds the arguments separated by NUL bytes, so reading up to the first NUL or
// EOF gives argv[0] as the process was started; when the file cannot be opened, the result is
// empty.
std::string StartedPath() {
  std::string cmdline;
  if (FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
    for (int c; (c = std::fgetc(file)) != EOF && c != '\0';)
      cmdline.push_back(static_cast<char>(c));
    std::fclose(file);
  }
  return cmdline;
}

std::optional<std::string> SystemConfigDir() { return std::string("/etc"); }

std::string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  // readlink does not add a terminator and returns the byte count it wrote, which sizes the
  // result; a count of zero or an error gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process,
// and WriteAll then drops the rest.
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// POSIX has no system-wide help switch, so no argument matches.
bool IsSystemHelpSwitch(std::string_view /*arg*/) { return false; }

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

std::tm LocalTime(std::time_t t) {
  // localtime_r fills the caller's struct rather than shared static storage; if it fails, the
  // zeroed struct is what is returned.
  std::tm result{};
  ::localtime_r(&t, &result);
  return result;
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t done = 0; done < count;) {
    // getentropy takes at most 256 bytes a call, so 600 bytes come in chunks of 256, 256 and 88.
    const std::size_t n = std::min<std::size_t>(count - done, 256);  // getentropy's most
    // Any failed chunk ends the call with the errno text, and the bytes already filled are
    // discarded.
    if (::getentropy(bytes.data() + done, n) != 0) {
      return Error{std::string("random: ") + std::strerror(errno)};
    }
    done += n;
  }
  return bytes;
}

std::optional<std::string> UserStateDir(const EnvLookup& env) {
  // A variable counts only when the lookup exists, the value is non-empty and it starts with '/';
  // a relative value is treated as unset.
  const auto absolute = [&env](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = env ? env(name) : std::nullopt;
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return value;
  };
  // XDG_STATE_HOME wins and is only cleaned; otherwise HOME=/home/u gives /home/u/.local/state;
  // with neither, there is no directory.
  if (std::optional<std::string> state = absolute("XDG_STATE_HOME")) {
    return path::Clean(*state, path::Style::posix);
  }
  if (std::optional<std::string> home = absolute("HOME")) {
    return path::Join({*home, ".local", "state"}, path::Style::posix);
  }
  return std::nullopt;
}

namespace {

// The first of `names` that `env` gives a non-empty value; nothing when none.
std::optional<std::string> FirstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = env ? env(name) : std::nullopt;
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

// Expands a leading "~" or "~/" to HOME, then $NAME and ${NAME} anywhere. A '$' that starts no
// name is kept as written, and any named variable that is unset makes the whole call fail.
Result<std::string> ExpandVariables(std::string_view value, const EnvLookup& env) {
  const auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    return env ? env(name) : std::nullopt;
  };
  const auto is_name_char = [](char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && c >= '0' && c <= '9');
  };
  std::string out;
  std::size_t i = 0;
  // "~/x" with HOME=/h gives "/h/x"; "~user" is left alone because its second character is not
  // '/'.
  if (!value.empty() && value.front() == '~' && (value.size() == 1 || value[1] == '/')) {
    std::optional<std::string> home = lookup("HOME");
    if (!home || home->empty()) return Error{"~ stands for $HOME, which is not set"};
    out = *home;
    i = 1;
  }
  while (i < value.size()) {
    const char c = value[i];
    // A '$' at the very end is copied as written.
    if (c != '$' || i + 1 == value.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string name;
    std::size_t next = i + 1;
    // Inside braces, any characters up to the first '}' form the name. An unclosed "${" keeps the
    // '$' and continues from the '{' as plain text.
    if (value[next] == '{') {
      const std::size_t close = value.find('}', next);
      if (close == std::string_view::npos) {
        out.push_back(c);
        ++i;
        continue;
      }
      name = std::string(value.substr(next + 1, close - next - 1));
      next = close + 1;
    } else {
      while (next < value.size() && is_name_char(value[next], next == i + 1)) ++next;
      name = std::string(value.substr(i + 1, next - i - 1));
    }
    if (name.empty()) {  // "a$1", "a$-": no variable
      out.push_back(c);
      ++i;
      continue;
    }
    std::optional<std::string> found = lookup(name);
    // A variable that is set but empty expands to nothing; only an unset one is an error.
    if (!found) return Error{"$" + name + " is not set"};
    out += *found;
    i = next;
  }
  return out;
}

// Takes the first of USERNAME, USER and LOGNAME that is set and non-empty; with none of them, the
// name is empty.
std::string UserName(const EnvLookup& env) {
  return FirstSet(env, {"USERNAME", "USER", "LOGNAME"}).value_or("");
}

std::string MachineName(const EnvLookup& env) {
  // COMPUTERNAME, when set and non-empty, takes precedence over the system host name.
  if (std::optional<std::string> name = FirstSet(env, {"COMPUTERNAME"})) return *name;
  // One byte beyond HOST_NAME_MAX leaves room for the terminator. The buffer starts zeroed, so
  // strlen finds where the name ends and resize cuts it there; a failing gethostname gives an
  // empty name.
  std::string buffer(HOST_NAME_MAX + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

}  // namespace platform
