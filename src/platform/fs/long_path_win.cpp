// Extended-length paths at the Windows system boundary. The manifest's longPathAware lifts the
// 260-character limit only where the system's policy allows it; the "\\?\" form lifts it
// everywhere, and is used for every path so that short and long paths behave alike.
#include "platform/fs/long_path_win.h"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/path.h"
#include "platform/utf16_win.h"

namespace platform::win {
namespace {

constexpr path::Style kWindows = path::Style::windows;

// The absolute form of `base` (".", "\" or a drive "C:"), as the system resolves it against the
// working folder and the drives' current folders; nothing when the system cannot say.
std::optional<std::string> FullPath(const std::wstring& base) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(base.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < full.size()) {
      full.resize(n);
      return Narrow(full);
    }
    full.resize(n);  // n is the size needed, terminator included
  }
}

}  // namespace

std::wstring SystemPath(std::string_view path) {
  if (std::optional<std::string> form = path::ExtendedLengthForm(path)) return Widen(*form);
  // Two leading separators without a volume ("\\srv", "\\srv\..\x") name no share: as given.
  if (path.empty() || (path.size() >= 2 && path::IsSeparator(path[0], kWindows) &&
                       path::IsSeparator(path[1], kWindows))) {
    return Widen(path);
  }
  // Relative to the working folder, to a drive's current folder, or to the current drive's root.
  const std::string volume = path::VolumeName(path, kWindows);
  const std::wstring base = !volume.empty()                        ? Widen(volume)
                            : path::IsSeparator(path[0], kWindows) ? L"\\"
                                                                   : L".";
  const std::optional<std::string> full = FullPath(base);
  if (!full) return Widen(path);
  const std::optional<std::string> form =
      path::ExtendedLengthForm(path::Join({*full, path.substr(volume.size())}, kWindows));
  return form ? Widen(*form) : Widen(path);
}

}  // namespace platform::win
