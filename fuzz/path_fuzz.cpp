// Fuzzes the lexical path functions in both styles. The first byte picks the style (its low
// bit: 0 posix, 1 windows); the rest is two paths `a` and `b` separated by the first NUL byte.
//
// Checked, for p in {a, b, a + b}:
//   - cleaning twice gives what cleaning once gives: Clean(Clean(p)) == Clean(p);
//   - Base(p) is never empty and holds no separator, except that it is the lone separator
//     Separator(style) for a root (for windows style both '/' and '\' count as separators);
//   - Split(p) cuts p in two: dir + file == p, and file holds no separator;
//   - in windows style, cleaning keeps the volume: VolumeName(Clean(p)) is VolumeName(p) with
//     '/' written '\'. So a clean never makes a volume of what was none ("\\srv\..\x" is no
//     UNC prefix and cleans to "\x"; "\x\..\??\C:" must not become the NT prefix "\??\C:")
//     and never drops or changes one.
// And for the join:
//   - Join({}) of empty elements is "", and an empty element is skipped:
//     Join({a, ""}) == Join({"", a}) == Join({a}) == Clean(a) for a non-empty a;
//   - in windows style, a join whose first element has no volume has none either:
//     VolumeName(a) == "" implies VolumeName(Join({a, b})) == "";
//   - a join is the clean of its parts: for non-empty a and b,
//       Join({a, b}) == Clean(a + Separator(style) + b)
//     in posix style always, and in windows style when both of these hold:
//       1. VolumeName(a + sep + b) == VolumeName(a): the joint makes no volume that `a` did not
//          have. The plain concatenation can turn pieces into a UNC or device prefix ("\" + "\" +
//          "srv\share" reads as \\srv\share, "\\srv" + "\" + "share" too, "\\?" + "\" + "C:"
//          reads as \\?\C:); Join never builds a volume out of separate elements, so the two
//          differ there by design. A volume at the start of `b` is not affected: after a
//          separator it is only a name ("x" + "\" + "C:y" is x\C:y both ways).
//       2. `a` is not a bare drive ("C:") followed by a `b` that does not start with a
//          separator: Join keeps the drive-relative form {"C:", "x"} => C:x, while the
//          concatenation C:\x is rooted on the drive.
//       3. VolumeName(a) does not end in a separator. That is an incomplete device prefix
//          ("\\?\", "\\.\"): Join puts `b` right after it, so that b's first
//          element completes the prefix ({"\\?\", "C:\x"} => \\?\C:\x), while the concatenation
//          doubles the separator and leaves an empty device name (\\?\\C:\x). Neither reading
//          of such a prefix is wrong; the property is about the ordinary volumes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/path.h"

namespace {

using platform::path::Style;

const char* Name(Style style) { return style == Style::windows ? "windows" : "posix"; }

void CheckOne(const std::string& p, Style style) {
  namespace path = platform::path;
  const auto context = [&]() -> std::string {
    return std::string(Name(style)) + " p=" + fuzz::Show(p);
  };

  const std::string once = path::Clean(p, style);
  const std::string twice = path::Clean(once, style);
  FUZZ_CHECK(twice == once, context() + "\nClean(p)=" + fuzz::Show(once) +
                                "\nClean(Clean(p))=" + fuzz::Show(twice));

  const std::string base = path::Base(p, style);
  const bool lone_separator = base == std::string(1, path::Separator(style));
  bool has_separator = false;
  for (char c : base) has_separator = has_separator || path::IsSeparator(c, style);
  FUZZ_CHECK(!base.empty() && (lone_separator || !has_separator),
             context() + "\nBase(p)=" + fuzz::Show(base));

  const path::SplitPath split = path::Split(p, style);
  bool file_has_separator = false;
  for (char c : split.file) file_has_separator = file_has_separator || path::IsSeparator(c, style);
  FUZZ_CHECK(
      split.dir + split.file == p && !file_has_separator,
      context() + "\nSplit(p)={" + fuzz::Show(split.dir) + ", " + fuzz::Show(split.file) + "}");

  if (style == Style::windows) {
    std::string volume = path::VolumeName(p, style);
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
    const std::string cleaned_volume = path::VolumeName(once, style);
    FUZZ_CHECK(cleaned_volume == volume,
               context() + "\nClean(p)=" + fuzz::Show(once) + "\nVolumeName(p)=" +
                   fuzz::Show(volume) + "\nVolumeName(Clean(p))=" + fuzz::Show(cleaned_volume));
  }
}

void CheckJoin(const std::string& a, const std::string& b, Style style) {
  namespace path = platform::path;
  const auto context = [&]() -> std::string {
    return std::string(Name(style)) + " a=" + fuzz::Show(a) + " b=" + fuzz::Show(b);
  };

  FUZZ_CHECK(path::Join({"", ""}, style).empty(), context());
  if (!a.empty()) {
    const std::string alone = path::Join({a}, style);
    FUZZ_CHECK(alone == path::Clean(a, style),
               context() + "\nJoin({a})=" + fuzz::Show(alone) +
                   "\nClean(a)=" + fuzz::Show(path::Clean(a, style)));
    FUZZ_CHECK(path::Join({a, ""}, style) == alone && path::Join({"", a}, style) == alone,
               context() + "\nJoin({a, \"\"})=" + fuzz::Show(path::Join({a, ""}, style)) +
                   "\nJoin({\"\", a})=" + fuzz::Show(path::Join({"", a}, style)));
  }
  if (a.empty() || b.empty()) return;

  if (style == Style::windows && path::VolumeName(a, style).empty()) {
    const std::string joined = path::Join({a, b}, style);
    FUZZ_CHECK(path::VolumeName(joined, style).empty(),
               context() + "\nJoin({a, b})=" + fuzz::Show(joined) + " has a volume");
  }

  const std::string joint = a + path::Separator(style) + b;
  if (style == Style::windows) {
    if (path::VolumeName(joint, style) != path::VolumeName(a, style)) return;  // condition 1
    const bool bare_drive = a.size() == 2 && path::VolumeName(a, style) == a;
    if (bare_drive && !path::IsSeparator(b[0], style)) return;  // condition 2
    const std::string volume = path::VolumeName(a, style);
    if (!volume.empty() && path::IsSeparator(volume.back(), style)) return;  // condition 3
  }
  const std::string joined = path::Join({a, b}, style);
  const std::string cleaned = path::Clean(joint, style);
  FUZZ_CHECK(joined == cleaned, context() + "\nJoin({a, b})=" + fuzz::Show(joined) +
                                    "\nClean(a + sep + b)=" + fuzz::Show(cleaned));
  // The vector form is the same function.
  FUZZ_CHECK(path::Join(std::vector<std::string>{a, b}, style) == joined, context());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Style style = (data[0] & 1) != 0 ? Style::windows : Style::posix;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string a(rest.substr(0, nul));
  const std::string b(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

  CheckOne(a, style);
  CheckOne(b, style);
  CheckOne(a + b, style);
  CheckJoin(a, b, style);
  return 0;
}
