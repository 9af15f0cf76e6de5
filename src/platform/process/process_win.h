// What process_win.cpp gives a started program beyond its command line, open to the tests.
// Kept free of windows.h so that any file may include it.
#pragma once

#include <string>

namespace platform::win {

// The environment block for a started program: this process's variables, each ending in a null
// character, then an empty one. SYSTEMROOT is added, as the system's Windows folder, when the
// variable is missing: without it many programs cannot even load their libraries.
std::wstring ChildEnvironment();

}  // namespace platform::win
