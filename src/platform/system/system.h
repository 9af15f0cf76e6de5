// The process's surroundings: arguments, environment, console, clock.
// Everything is UTF-8; the Windows side converts at this boundary.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// The command line, program path first.
std::vector<std::string> Arguments(int argc, char** argv);

// The value of an environment variable; nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

// Sets an environment variable of this process, and of the programs it starts from then on.
Result<void> SetEnv(const std::string& name, const std::string& value);

// Every environment variable of this process, name and value, in the order the system keeps
// them. Windows' per-drive entries ("=C:=C:\\x") are left out.
std::vector<std::pair<std::string, std::string>> EnvironmentVariables();

// The names of the variables in the process's environment, as they are written there.
std::vector<std::string> EnvironmentNames();

// The program's path as it was started: the command line's first argument, which may be
// relative or a link ("./crashreport", "/usr/local/bin/crashreport"), or a bare name found on
// the PATH ("crashreport"); "" when unknown.
std::string StartedPath();

// The folder of the machine's settings files: "/etc" on POSIX; nothing on Windows, where the
// settings live beside the program.
std::optional<std::string> SystemConfigDir();

// The path of the running executable.
std::string ExecutablePath();

// Writes the bytes to standard output or standard error in one piece and flushes. A write that
// fails (a closed pipe or console) is dropped: there is nowhere left to report it.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Makes a write to a pipe whose reader has gone fail as a write, instead of ending the process
// (POSIX: SIGPIPE is ignored; programs the process starts get the default back). Nothing to do on
// Windows, where such a write only fails. Called once, first thing in main.
void IgnoreBrokenPipes();

// Whether `arg` is the system's own way of asking a program for its usage: "/?" on Windows;
// nothing elsewhere, where "/?" could be a path.
bool IsSystemHelpSwitch(std::string_view arg);

// Broken-down local time.
std::tm LocalTime(std::time_t t);

// `count` bytes from the system's secure random source.
Result<std::string> RandomBytes(std::size_t count);

// RandomBytes as lower-case hex (2 * bytes characters): RandomHex(4) => "9f03c2e1". For names
// that must not collide.
Result<std::string> RandomHex(std::size_t bytes);

// Looks up an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The folder where the user's programs keep state that outlives a run, from `env`:
//   POSIX:   $XDG_STATE_HOME, else $HOME/.local/state   ("/home/u/.local/state")
//   Windows: %LOCALAPPDATA%                               ("C:\Users\u\AppData\Local")
// A variable that is empty or not an absolute path counts as unset; nothing when none is left.
std::optional<std::string> UserStateDir(const EnvLookup& env);

// A path setting's `value` with the variables in it replaced by their values from `env`:
//   POSIX:   $NAME, ${NAME}, and a leading ~ (alone or before '/') for $HOME
//            "~/state/$USER" => "/home/jdoe/state/jdoe";  "a$" and "a$1" are left as they are
//   Windows: %NAME%
//            "%LOCALAPPDATA%\\crashreport" => "C:\\Users\\jdoe\\AppData\\Local\\crashreport"
// The error names the first variable that is not set: "$STATE is not set", "%STATE% is not set".
Result<std::string> ExpandVariables(std::string_view value, const EnvLookup& env);

// Who runs the program, from `env`; "" when nothing names the user.
//   Windows: %USERNAME%
//   POSIX:   $USERNAME, else $USER, else $LOGNAME (an empty variable counts as unset)
std::string UserName(const EnvLookup& env);

// The machine's name: %COMPUTERNAME% on Windows; elsewhere $COMPUTERNAME, else the system's host
// name. "" when unknown.
std::string MachineName(const EnvLookup& env);

}  // namespace platform
