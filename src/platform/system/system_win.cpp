// The process's surroundings on Windows: the command line and the environment come in as UTF-16
// and leave here as UTF-8; console output goes back to UTF-16.
#include <windows.h>

#include <bcrypt.h>    // needs windows.h first
#include <shellapi.h>  // needs windows.h first

#include <algorithm>
#include <ctime>
#include <memory>

#include "platform/path.h"
#include "platform/system/system.h"
#include "platform/utf16_win.h"

namespace platform {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// Writes to a console as UTF-16, so that every character shows whatever the console's code page,
// and to anything else (a file, a pipe) as the UTF-8 bytes themselves.
void WriteAll(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD console_mode = 0;
  if (::GetConsoleMode(handle, &console_mode)) {
    std::wstring wide = win::Widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 15));
      if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    // A closed pipe or a failed write: nowhere left to report it, and the run goes on.
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

// argv is in the ANSI code page, which cannot hold every name; the UTF-16 command line can.
std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreer> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!wide) return args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win::Narrow(wide.get()[i]));
  return args;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide_name = win::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  if (!::SetEnvironmentVariableW(win::Widen(name).c_str(), win::Widen(value).c_str())) {
    return Error{"SetEnvironmentVariable " + name + ": " + win::ErrorText(::GetLastError())};
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> EnvironmentVariables() {
  struct BlockFreer {
    void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
  };
  std::vector<std::pair<std::string, std::string>> variables;
  std::unique_ptr<wchar_t, BlockFreer> block(::GetEnvironmentStringsW());
  for (const wchar_t* entry = block.get(); entry != nullptr && *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    const std::size_t equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) continue;
    variables.emplace_back(win::Narrow(text.substr(0, equals)),
                           win::Narrow(text.substr(equals + 1)));
  }
  return variables;
}

std::string StartedPath() {
  const std::vector<std::string> args = Arguments(0, nullptr);
  return args.empty() ? std::string() : args.front();
}

std::optional<std::string> SystemConfigDir() { return std::nullopt; }

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return win::Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try again with more room
  }
}

void IgnoreBrokenPipes() {}  // a write to a closed pipe or console fails; WriteAll drops it

bool IsSystemHelpSwitch(std::string_view arg) { return arg == "/?"; }

void WriteStdout(std::string_view text) { WriteAll(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { WriteAll(STD_ERROR_HANDLE, text); }

std::tm LocalTime(std::time_t t) {
  std::tm result{};
  ::localtime_s(&result, &t);
  return result;
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t done = 0; done < count;) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 20));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<unsigned char*>(bytes.data() + done), n,
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return Error{"random: BCryptGenRandom failed with status " + std::to_string(status)};
    }
    done += n;
  }
  return bytes;
}

// "C:\x" and "\\server\share\x" are absolute; "x", "\\x" and the drive-relative "C:x" are not.
std::optional<std::string> UserStateDir(const EnvLookup& env) {
  std::optional<std::string> value = env ? env("LOCALAPPDATA") : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  const std::string volume = path::VolumeName(*value, path::Style::windows);
  const bool unc = volume.size() >= 2 && path::IsSeparator(volume[0], path::Style::windows);
  const bool rooted = volume.size() < value->size() &&
                      path::IsSeparator((*value)[volume.size()], path::Style::windows);
  if (volume.empty() || (!unc && !rooted)) return std::nullopt;
  return path::Clean(*value, path::Style::windows);
}

Result<std::string> ExpandVariables(std::string_view value, const EnvLookup& env) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t open = value.find('%', i);
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : value.find('%', open + 1);
    // A lone '%', or "%%", is taken as written.
    if (close == std::string_view::npos || close == open + 1) {
      const std::size_t end = close == std::string_view::npos ? value.size() : close + 1;
      out += value.substr(i, end - i);
      i = end;
      continue;
    }
    out += value.substr(i, open - i);
    const std::string name(value.substr(open + 1, close - open - 1));
    std::optional<std::string> found = env ? env(name) : std::nullopt;
    if (!found) return Error{"%" + name + "% is not set"};
    out += *found;
    i = close + 1;
  }
  return out;
}

std::string UserName(const EnvLookup& env) {
  return env ? env("USERNAME").value_or("") : std::string();
}

std::string MachineName(const EnvLookup& env) {
  return env ? env("COMPUTERNAME").value_or("") : std::string();
}

}  // namespace platform
