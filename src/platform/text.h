// Small text helpers shared by the facilities.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Double-quoted text with escapes, the %q form of the error lines:
//   a"b\c   => "a\"b\\c"
//   tab\t   => "tab\t"
//   bytes that are not UTF-8, and characters that do not print, as \x.., \u.... or \U........
std::string Quote(std::string_view s);

// True when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace platform
