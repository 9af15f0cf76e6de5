// Lexical path functions for both styles. The host's style comes from path_posix.cpp or
// path_win.cpp, so this file is the same on every platform.
#include "platform/path.h"

#include <cstddef>

namespace platform::path {
namespace {

Style Resolve(Style style) { return style == Style::native ? HostStyle() : style; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EqualsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The index of the first separator at or after `from`, or path.size().
std::size_t NextSeparator(std::string_view path, std::size_t from) {
  while (from < path.size() && !IsSeparator(path[from], Style::windows)) ++from;
  return from;
}

// True for the elements "." and "..": a server, share or device name spelled so is not a name
// but a step in the path, so the prefix holding it is no volume.
bool IsDotElement(std::string_view element) { return element == "." || element == ".."; }

// True for a path in device form ("\\?\", "\\.\", either separator, also "\\?" and "\\." alone)
// or in NT object form ("\??\", backslashes only).
bool IsDeviceForm(std::string_view path) {
  if (path.substr(0, 4) == "\\??\\") return true;
  return path.size() >= 3 && IsSeparator(path[0], Style::windows) &&
         IsSeparator(path[1], Style::windows) && (path[2] == '.' || path[2] == '?') &&
         (path.size() == 3 || IsSeparator(path[3], Style::windows));
}

// Length of the windows volume name at the start of `path`:
//   C:...                 => 2            (an ASCII letter and a colon)
//   \\srv\share...        => \\srv\share  (exactly two leading separators, then a non-empty
//                                          server, one separator and a non-empty share;
//                                          "\\srv" or "\\srv\" alone has no volume)
//   \\.\C:\... \\?\C:\... => \\.\C:       (device paths: the prefix and the next element)
//   \??\C:\...            => \??\C:        (the NT object prefix, written with backslashes)
//   \\?\UNC\srv\share\... => \\?\UNC\srv\share (likewise after \\.\ and \??\; as with
//                                          plain UNC, a server and a share must both be named:
//                                          \\?\UNC, \\?\UNC\srv and \\?\UNC\srv\ have no volume)
// A server, share or device name of "." or ".." makes no volume: \\srv\..\x, \\..\share,
// \\.\..\x and \\?\UNC\srv\. are rooted paths like any other.
// Either separator is accepted anywhere in the prefix, except in \??\: "/??/" is no special
// name to Windows, only a folder "??" at the root of the current drive.
std::size_t WindowsVolumeLen(std::string_view path) {
  const auto sep = [&](std::size_t i) {
    return i < path.size() && IsSeparator(path[i], Style::windows);
  };
  const auto element = [&](std::size_t from) {
    return path.substr(from, NextSeparator(path, from) - from);
  };
  if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) return 2;
  const bool nt_prefix = path.substr(0, 4) == "\\??\\";
  if (!nt_prefix && (!sep(0) || !sep(1))) return 0;
  if (IsDeviceForm(path)) {
    if (path.size() <= 4) return path.size();
    if (IsDotElement(element(4))) return 0;
    const std::size_t element_end = NextSeparator(path, 4);
    if (!EqualsAsciiFold(element(4), "UNC")) return element_end;
    // \\?\UNC\server\share: up to the separator after the share, or the end. Without a
    // non-empty server and share there is no volume, as with "\\srv" in plain UNC.
    if (element_end == path.size()) return 0;
    const std::string_view server = element(element_end + 1);
    if (server.empty() || IsDotElement(server)) return 0;
    const std::size_t server_end = element_end + 1 + server.size();
    if (server_end == path.size()) return 0;
    const std::string_view share = element(server_end + 1);
    if (share.empty() || IsDotElement(share)) return 0;
    return server_end + 1 + share.size();
  }
  // Plain UNC.
  if (path.size() < 3 || sep(2)) return 0;
  const std::size_t server_end = NextSeparator(path, 2);
  if (server_end == path.size() || sep(server_end + 1) || server_end + 1 == path.size()) return 0;
  if (IsDotElement(element(2)) || IsDotElement(element(server_end + 1))) return 0;
  return NextSeparator(path, server_end + 1);
}

std::size_t VolumeLen(std::string_view path, Style style) {
  return style == Style::windows ? WindowsVolumeLen(path) : 0;
}

// True when the volume is a UNC, device or NT prefix rather than a drive letter.
bool IsUncLike(std::string_view path, std::size_t volume_len, Style style) {
  return volume_len > 0 && IsSeparator(path[0], style);
}

}  // namespace

char Separator(Style style) { return Resolve(style) == Style::windows ? '\\' : '/'; }

bool IsSeparator(char c, Style style) {
  if (c == '/') return true;
  return c == '\\' && Resolve(style) == Style::windows;
}

std::string VolumeName(std::string_view path, Style style) {
  return std::string(path.substr(0, VolumeLen(path, Resolve(style))));
}

std::string Clean(std::string_view path, Style style) {
  style = Resolve(style);
  const bool windows = style == Style::windows;
  const char sep = Separator(style);
  const auto is_sep = [&](char c) { return IsSeparator(c, style); };

  const std::size_t volume_len = VolumeLen(path, style);
  std::string volume(path.substr(0, volume_len));
  if (windows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  const std::string_view rest = path.substr(volume_len);
  if (rest.empty()) {
    // "\\srv\share" stays itself; "" and "C:" name the current folder.
    if (IsUncLike(path, volume_len, style)) return volume;
    return volume + ".";
  }

  const bool rooted = is_sep(rest[0]);
  const std::size_t n = rest.size();
  std::string out;
  std::size_t r = 0;
  // out[0, dotdot) is the part that ".." can no longer remove: the root, or leading "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out += sep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (is_sep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || is_sep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' &&
               (r + 2 == n || is_sep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !is_sep(out[w])) --w;
        out.resize(w);
        // "." can only be the ".\" written before an element with a colon (below): it goes
        // with that element, or "x\..\c:y\..\z" would clean to ".\z" and that again to "z".
        if (out == ".") out.clear();
      } else if (!rooted) {
        // Nothing to remove in a relative path: keep the "..".
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
      // ".." right after a root is dropped.
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      if (windows && out.empty() && volume_len == 0 && r != 0) {
        // An element with a colon that became the first one ("a/../c:x") would read as a
        // drive; ".\" keeps it relative.
        for (std::size_t i = r; i < n && !is_sep(rest[i]); ++i) {
          if (rest[i] == ':') {
            out += '.';
            out += sep;
            break;
          }
        }
      }
      for (; r < n && !is_sep(rest[r]); ++r) out += rest[r];
    }
  }
  if (out.empty()) out.push_back('.');
  if (windows && volume_len == 0 && out.compare(0, 4, "\\??\\") == 0) {
    // A rooted path whose first element became "??" ("\x\..\??\C:\y") would read as the NT
    // object prefix, that is as C:\y; "\." keeps it under the root of the current drive.
    out.insert(0, "\\.");
  }
  return volume + out;
}

namespace {

template <class Range>
std::string JoinRange(const Range& elements, Style style) {
  style = Resolve(style);
  const bool windows = style == Style::windows;
  const char sep = Separator(style);
  std::string joined;
  bool first_has_volume = false;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (joined.empty()) {
      first_has_volume = VolumeLen(element, style) != 0;
      joined += element;
      continue;
    }
    if (IsSeparator(joined.back(), style)) {
      // Separators at the joint collapse to one.
      while (!element.empty() && IsSeparator(element[0], style)) element.remove_prefix(1);
    } else if (windows && joined.size() == 2 && VolumeLen(joined, style) == 2) {
      // A bare drive stays relative to the drive's current folder: {"C:", "x"} => C:x.
    } else {
      joined += sep;
    }
    joined += element;
  }
  if (joined.empty()) return joined;
  if (windows && !first_has_volume && VolumeLen(joined, style) != 0) {
    // Separate elements never make a volume: "\\srv" or "\??" is no complete prefix, and must
    // not become one by joining the next elements ({"\\srv", "share"} is \srv\share, not
    // \\srv\share; {"\??", "C:"} is \.\??\C:, not \??\C:). A leading "\." keeps the
    // whole under the root of the current drive, and cleaning drops it where it is not needed.
    joined.insert(0, "\\.");
  }
  return Clean(joined, style);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elements, Style style) {
  return JoinRange(elements, style);
}

std::string Join(const std::vector<std::string>& elements, Style style) {
  return JoinRange(elements, style);
}

std::string Base(std::string_view path, Style style) {
  style = Resolve(style);
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeLen(path, style));
  std::size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

SplitPath Split(std::string_view path, Style style) {
  style = Resolve(style);
  const std::size_t volume_len = VolumeLen(path, style);
  std::size_t i = path.size();
  while (i > volume_len && !IsSeparator(path[i - 1], style)) --i;
  return SplitPath{std::string(path.substr(0, i)), std::string(path.substr(i))};
}

std::string Dir(std::string_view path, Style style) {
  style = Resolve(style);
  return Clean(Split(path, style).dir, style);
}

std::optional<std::string> ExtendedLengthForm(std::string_view path) {
  // Written in device form on purpose, whether or not it names a volume: the system's to judge.
  if (IsDeviceForm(path)) return std::string(path);
  const std::size_t volume_len = WindowsVolumeLen(path);
  if (volume_len == 0) return std::nullopt;
  if (IsUncLike(path, volume_len, Style::windows)) {
    // \\srv\share\x => \\?\UNC\srv\share\x: the prefix takes the place of the leading "\\".
    return "\\\\?\\UNC" + Clean(path, Style::windows).substr(1);
  }
  // A drive: absolute only when a separator follows ("C:x" is relative to the drive's folder).
  if (path.size() == volume_len || !IsSeparator(path[volume_len], Style::windows)) {
    return std::nullopt;
  }
  return "\\\\?\\" + Clean(path, Style::windows);
}

}  // namespace platform::path
