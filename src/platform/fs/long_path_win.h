// Paths as the wide ("W") functions get them: in extended-length form, so that a path of any
// length works whatever the system's long-path setting. Kept free of windows.h so that any file
// may include it.
#pragma once

#include <string>
#include <string_view>

namespace platform::win {

// The UTF-16 path to pass to a wide function in place of the UTF-8 `path`. Every path that names
// a place on a drive or a share is given in extended-length form (path::ExtendedLengthForm): a
// relative ("x"), drive-relative ("C:x") or rooted ("\x") path is first made absolute against
// the folder the system would resolve it in (GetFullPathNameW of ".", "C:" or "\"), then joined
// and cleaned. The names in it are taken as written: the system neither trims trailing dots and
// blanks nor reads "NUL" or "CON" as devices, so every name a listing gives can be opened.
// A path in device or NT form is passed as it is; so is one that names no share ("\\srv") or
// that cannot be made absolute, for the system to judge. Errors are still reported with the
// caller's `path`, never with this form.
//   C:\a/b\..\c  => \\?\C:\a\c
//   \\srv\sh\x   => \\?\UNC\srv\sh\x
//   x\y          => \\?\C:\cwd\x\y   (working folder C:\cwd)
//   \\.\pipe\p   => \\.\pipe\p
std::wstring SystemPath(std::string_view path);

}  // namespace platform::win
