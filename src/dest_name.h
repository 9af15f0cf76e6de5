// The name of a crash's copy in its user folder: the crash folder's own name, or, when that is
// taken, the first of "Name (2)", "Name (3)", ... that is free. Pure, so that both styles are
// tested on any host.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace crashreport {

// The longest name a file system takes: 255 bytes on POSIX, 255 UTF-16 units on Windows.
inline constexpr std::size_t kMaxNameLength = 255;

// The length of `name` as the file system counts it: bytes (posix), or UTF-16 units (windows:
// one for a character of the Basic Multilingual Plane and for each piece that is not UTF-8, two
// for any other character).
//   "Crash-1" => 7;  "\xC3\xA9" (é) => 2 posix, 1 windows;  "\xF0\x9F\x90\x9E" => 4 posix, 2
//   windows
std::size_t NameLength(std::string_view name,
                       platform::path::Style style = platform::path::Style::native);

// True for a name a copy is never published under: a staging folder's (IsStagingName) or its
// lock file's (IsStagingLockName).
bool IsReservedName(std::string_view name);

// True for a name that stands for the groups' folder on the share (grouping::kGroupsFolder,
// ".groups"), as a Windows share or Windows' own paths match it: ASCII letters without regard to
// case, trailing dots and blanks dropped. So on either system, since machines of both kinds file
// onto one share and must file one user alike.
//   ".groups", ".Groups", ".groups." => true;  "_groups", ".groups2", "groups" => false
bool NamesGroupsFolder(std::string_view name);

// The name a user or crash folder `name` is filed under: one that NamesGroupsFolder with '_' in
// place of its leading dot, any other as it is.
//   ".groups" => "_groups";  ".Groups " => "_Groups ";  "Crash-1" => "Crash-1"
std::string FilingName(std::string_view name);

// The `n`-th name for the crash folder `name` (n >= 1): the name itself, then "name (n)", its
// name cut on a character boundary so that the whole fits kMaxNameLength.
//   ("Crash-1", 1) => "Crash-1";  ("Crash-1", 2) => "Crash-1 (2)"
//   (255 x "a", 12) => 250 x "a" + " (12)"
std::string CandidateName(std::string_view name, int n,
                          platform::path::Style style = platform::path::Style::native);

// The first candidate for FilingName(`name`) that is neither reserved nor `taken`.
//   taken {"Crash-1", "Crash-1 (2)"} => "Crash-1 (3)"
//   ".partial-0123456789abcdef", nothing taken => ".partial-0123456789abcdef (2)"
//   ".groups", nothing taken => "_groups"
std::string ChooseName(std::string_view name, const std::function<bool(const std::string&)>& taken,
                       platform::path::Style style = platform::path::Style::native);

// True when `chosen` is a name ChooseName may give for the crash folder `name`: a single name,
// not reserved, equal to one of the candidates for FilingName(`name`). A kept filing's stored
// name is trusted only then.
//   ("Crash-1 (3)", "Crash-1"), ("_groups", ".groups") => true
//   ("..", "Crash-1"), ("Other", "Crash-1"), (".groups", ".groups") => false
bool IsNameFor(std::string_view chosen, std::string_view name,
               platform::path::Style style = platform::path::Style::native);

}  // namespace crashreport
