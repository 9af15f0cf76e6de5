// Starting a program and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Starts the program at `path` (resolved against the working directory; the search path is
// not used) with `args`, its standard input, output and error on the null device, and waits
// for it. It inherits the environment and the working directory.
//
// Errors, of ErrorKind::not_started when the program could not be started:
//   exec: "<path, quoted>": file does not exist   no program at the path
//   exec: "<path, quoted>": permission denied     a folder, or a file that may not be run
//   fork/exec <path>: <cause>                     the system would not start it ("exec format
//                                                 error": a file that is no program it runs)
// and of another kind once it has started:
//   exit status N                                 N the exit status, unsigned
//   signal: <name>                                killed by a signal (POSIX)
// On Windows, when nothing is at `path`, the path with each extension of PATHEXT is tried.
Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args);

// Where a started program's standard output and error go: a file created, or emptied, at the
// path (permission bits 0600 where the system has them), or the null device when the path is "".
struct OutputFiles {
  std::string out;
  std::string err;
};

// As RunAndWait, with standard output and error written to `files`, for a program whose answer
// is read afterwards.
Result<void> RunAndWait(const std::string& path, const std::vector<std::string>& args,
                        const OutputFiles& files);

// The program `name` in the first folder of the search path (PATH) that has it, as
// FindStartable finds it there; of ErrorKind::not_started, "exec: "<name>": executable file not
// found in PATH", when none does.
Result<std::string> FindOnSearchPath(const std::string& name);

// The program RunAndWait would start for `path`, found as it finds it, without starting it; the
// error it would give otherwise ("exec: ...: file does not exist", "... permission denied", of
// ErrorKind::not_started). On Windows a path without its extension gives the path with it.
Result<std::string> FindStartable(const std::string& path);

}  // namespace platform
