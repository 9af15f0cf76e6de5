// Filing the crash in the repository: where the copy goes, which files it takes, the run's copy
// and the link to it.
#include <string>
#include <string_view>

#include "crash_report.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/text.h"

namespace crashreport {

namespace path = platform::path;

namespace {

// The two-byte UTF-8 form of the C1 controls U+0080..U+009F: C2 80 .. C2 9F.
bool IsC1Control(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

// "jdoe" => jdoe, "..\..\elsewhere" => .._.._elsewhere, "C:x" => C_x, ".." => _, "" => "".
std::string SafeUserName(std::string_view name) {
  // Only dots: "." and ".." climb the tree, and Windows drops trailing dots, so "..." would
  // name the root itself.
  if (!name.empty() && name.find_first_not_of('.') == std::string_view::npos) return "_";
  std::string safe;
  safe.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Both separators on every host: the repository may be a Windows share.
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      safe.push_back('_');
    } else if (IsC1Control(name, i)) {
      safe.push_back('_');
      ++i;
    } else {
      safe.push_back(static_cast<char>(c));
    }
  }
  return safe;
}

std::optional<std::string> UncopyableSourceReason(const std::string& src_dir, path::Style style) {
  // "" and "a/." end in ".", "a/.." in "..", and "/", "C:\" and "\\srv\share" in a lone
  // separator: none names a folder of its own, and copying what they clean to would take the
  // working folder, a parent or a whole drive.
  const std::string base = path::Base(src_dir, style);
  const bool names_no_folder = base.empty() || base == "." || base == ".." ||
                               (base.size() == 1 && path::IsSeparator(base[0], style));
  if (!names_no_folder) return std::nullopt;
  return "crash folder path " + platform::Quote(src_dir) +
         " names no folder of its own; nothing copied";
}

std::string DestDir(const std::string& root, const std::string& user, const std::string& src_dir,
                    path::Style style) {
  return path::Join({root, SafeUserName(user), path::Base(src_dir, style)}, style);
}

bool FilterFunc(const std::string& filepath) {
  // Unicode lower-casing turns only D/M/P (and d/m/p) into text ending in the bytes d, m, p, so
  // this ASCII test of the last three bytes equals lower-casing the whole path first.
  if (filepath.size() < 3) return true;
  return !platform::EqualsIgnoreCaseAscii(std::string_view(filepath).substr(filepath.size() - 3),
                                          "dmp");
}

void CopyDir(const std::string& src, const std::string& dest, const copy::FilterFunc& filter) {
  if (platform::Result<void> copied = copy::CopyDir(src, dest, filter); !copied) {
    platform::Log("copy to " + dest + " failed: " + copied.error().text);
  }
}

std::string GetUrl(const std::string& dir) {
  std::string url = "file:";
  url.reserve(url.size() + dir.size());
  for (char c : dir) url.push_back(c == '\\' ? '/' : c);
  return url;
}

}  // namespace crashreport
