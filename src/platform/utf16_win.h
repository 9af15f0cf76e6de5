// UTF-8 <-> UTF-16 at the Windows system boundary, and the system's error texts.
// Kept free of windows.h so that any file may include it.
#pragma once

#include <string>
#include <string_view>

namespace platform::win {

// UTF-8 => UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::wstring Widen(std::string_view text);

// UTF-16 => UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// The system's message for an error code, without the trailing line break:
//   2 => "The system cannot find the file specified."
// With `module` (an HMODULE), that module's message table is searched first (e.g. winhttp.dll).
// A code without a message gives "system error N".
std::string ErrorText(unsigned long code, void* module = nullptr);

}  // namespace platform::win
