// The usage listing of the program's options, as the option parser prints it after every option
// error.
#pragma once

namespace testutil {

inline constexpr char kUsage[] =
    "Usage of flags:\n"
    "  -AppName string\n"
    "    \tunused (default \"0\")\n"
    "  -AutomationTest\n"
    "    \tis this from an automated test (should save to a different place)?\n"
    "  -BuildVersion string\n"
    "    \tbuild version (CL # or what have you) (default \"0\")\n"
    "  -CrashGUID string\n"
    "    \tunused (default \"0\")\n"
    "  -DebugSymbols string\n"
    "    \tunused (default \"0\")\n"
    "  -Unattended\n"
    "    \tis an unattended build\n"
    "  -nullrhi\n"
    "    \tis a nullrhi build\n";

}  // namespace testutil
