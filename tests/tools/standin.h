// The stand-in diagnostics tool's few platform needs.
#pragma once

#include <string>
#include <vector>

namespace standin {

// The command line as UTF-8, program path first.
std::vector<std::string> Arguments(int argc, char** argv);

// True when standard stream `fd` (0, 1 or 2) is the null device.
bool IsNullDevice(int fd);

// Ends the process with `status` (on Windows the full 32-bit status, e.g. 0xC0000005).
[[noreturn]] void Exit(unsigned long status);

}  // namespace standin
