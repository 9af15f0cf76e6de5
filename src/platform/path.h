// Pure lexical path functions. Each takes a style; the host's style is the default.
// Nothing here touches the file system.
//
// Windows style: both '/' and '\' separate, a drive ("C:"), UNC prefix ("\\server\share"),
// device prefix ("\\?\C:", "\\.\C:") or NT object prefix ("\??\C:") is the volume name, and
// results use '\'. A server, share or device name of "." or ".." makes no volume. Posix style:
// only '/' separates; there is no volume.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::path {

enum class Style { windows, posix, native };

// The host's style (never Style::native).
Style HostStyle();

// '\\' for windows, '/' for posix.
char Separator(Style style = Style::native);
bool IsSeparator(char c, Style style = Style::native);

// The drive, UNC, device or NT prefix, as written (separators unchanged):
//   C:\foo          => C:
//   \\srv\share\x   => \\srv\share
//   //srv/share     => //srv/share
//   \??\C:\x        => \??\C:
//   \\srv\..\share  => ""   (".." is no share)
//   /foo (posix)    => ""
std::string VolumeName(std::string_view path, Style style = Style::native);

// The shortest equivalent path, by lexical processing only:
//   ""              => .
//   a//b/./c/..     => a/b               (posix)
//   C:/a/../b\      => C:\b              (windows)
//   \\srv\share\..  => \\srv\share\      (windows: the UNC prefix is kept)
//   \\srv\..\sh\x   => \sh\x             (windows: ".." is no share, so it goes)
//   \x\..\??\C:     => \.\??\C:          (windows: no NT prefix that was not there)
//   /..             => /
std::string Clean(std::string_view path, Style style = Style::native);

// Joins the non-empty elements with the separator and cleans the result; "" when all are empty.
// In windows style the elements after the first never complete a volume that the first lacks.
//   {"a", "", "b"}          => a/b
//   {"\\\\s\\sh", "u", "c"} => \\s\sh\u\c (windows)
//   {"\\\\s\\..", "u", "c"} => \u\c       (windows)
//   {"\\\\s", "sh"}         => \s\sh      (windows)
std::string Join(std::initializer_list<std::string_view> elements, Style style = Style::native);
std::string Join(const std::vector<std::string>& elements, Style style = Style::native);

// The last element: trailing separators dropped, then the volume name, then everything up to
// the last separator.
//   ""         => .
//   C:\a\b\    => b   (windows)
//   C:\ or \\  => \   (windows)
//   ///        => /   (posix)
std::string Base(std::string_view path, Style style = Style::native);

// Everything but the last element, cleaned:
//   a/b/c => a/b,  c => .,  /c => /
std::string Dir(std::string_view path, Style style = Style::native);

// Splits after the last separator: dir keeps its trailing separator.
//   a/b/c => {"a/b/", "c"},  C:x => {"C:", "x"} (windows)
struct SplitPath {
  std::string dir;
  std::string file;
};
SplitPath Split(std::string_view path, Style style = Style::native);

// The extended-length form of an absolute windows path: the form that the system takes as it is
// written, without the 260-character limit and without trimming or renaming any element. Since
// it is taken literally, the path is cleaned first ('/' becomes '\', "." and ".." elements go),
// then prefixed: "\\?\" before a drive, "\\?\UNC\" in place of a UNC path's "\\". A path
// written in device or NT form ("\\?\", "\\.\", "\??\") is returned as it is. Nothing for a path
// that is not absolute, which must be made absolute first. Windows style whatever the host, so it
// is tested anywhere.
//   C:\a\.\b/c          => \\?\C:\a\b\c
//   c:/a/../..          => \\?\c:\  (a root keeps its separator)
//   \\srv\share\a\..    => \\?\UNC\srv\share\  (likewise)
//   //srv/share/a       => \\?\UNC\srv\share\a
//   \\?\C:\a\.., \\.\C:\a, \??\C:\a  => unchanged
//   a, C:a, \a, \\srv, \\srv\..\a  => nothing (relative, drive-relative, rooted on the
//                                       current drive, no share)
std::optional<std::string> ExtendedLengthForm(std::string_view path);

}  // namespace platform::path
