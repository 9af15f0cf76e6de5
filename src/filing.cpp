// Filing the crash in the repository: where the copy goes, which files it takes, the run's copy
// and the link to it.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "filing.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/text.h"

namespace crashreport {

namespace path = platform::path;
namespace fs = platform::fs;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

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

bool LiesWithin(std::string_view path, std::string_view folder, path::Style style) {
  const auto same = [style](std::string_view a, std::string_view b) {
    return style == path::Style::windows ? platform::EqualsIgnoreCaseAscii(a, b) : a == b;
  };
  if (path.size() < folder.size() || !same(path.substr(0, folder.size()), folder)) return false;
  if (path.size() == folder.size()) return true;
  // "/a/b" holds "/a/b/c", not "/a/bc"; a root such as "/" or "C:\" ends in its separator.
  return path::IsSeparator(folder.back(), style) || path::IsSeparator(path[folder.size()], style);
}

std::optional<std::string> RootInsideSourceReason(const std::string& root,
                                                  const std::string& src_dir) {
  const Result<std::string> src = fs::Absolute(src_dir);
  const Result<std::string> absolute_root = fs::Absolute(root);
  if (!src || !absolute_root || !LiesWithin(*absolute_root, *src)) return std::nullopt;
  return "repository root " + root + " lies inside the crash folder; nothing copied";
}

std::string AbsoluteRoot(const std::string& root) {
  if (root.empty()) return root;
  const Result<std::string> absolute = fs::Absolute(root);
  return absolute ? *absolute : root;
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

namespace {

constexpr std::string_view kStagingMark = ".partial-";
constexpr std::size_t kRunIdDigits = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Error AlreadyExists() { return Error{"destination already exists", ErrorKind::exists}; }

// Removes `staging`, logging what could not be removed.
void RemoveStaging(const std::string& staging) {
  if (Result<void> removed = fs::RemoveAll(staging); !removed) {
    platform::Log("could not remove the staging folder " + staging + ": " + removed.error().text);
  }
}

// Removes the staging folders in `folder` that killed runs left: folders of the staging form,
// older than kStagingAbandonedAfter. A folder that is not there, or cannot be listed, has none
// to clear.
void ClearAbandonedStaging(const std::string& folder, std::chrono::system_clock::time_point now) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries) return;
  for (const fs::DirEntry& entry : *entries) {
    if (entry.info.type != fs::FileType::directory || !IsStagingName(entry.name)) continue;
    if (now - entry.info.modified < kStagingAbandonedAfter) continue;
    const std::string staging = path::Join({folder, entry.name});
    if (Result<void> removed = fs::RemoveAll(staging); !removed) {
      platform::Log("could not remove the staging folder " + staging +
                    " left by an earlier run: " + removed.error().text);
      continue;
    }
    platform::Log("removed the staging folder " + staging + " left by an earlier run");
  }
}

}  // namespace

std::string StagingName(std::string_view crash_name, std::string_view run_id) {
  std::string name = ".";
  name.append(crash_name).append(kStagingMark).append(run_id);
  return name;
}

bool IsStagingName(std::string_view name) {
  const std::size_t min_size = 1 + 1 + kStagingMark.size() + kRunIdDigits;
  if (name.size() < min_size || name[0] != '.') return false;
  const std::string_view run_id = name.substr(name.size() - kRunIdDigits);
  if (!std::all_of(run_id.begin(), run_id.end(), IsLowerHex)) return false;
  return name.substr(name.size() - kRunIdDigits - kStagingMark.size(), kStagingMark.size()) ==
         kStagingMark;
}

Result<void> FileCrash(const std::string& src, const std::string& dest, const std::string& run_id) {
  // A copy already filed is never touched, and no staging is begun for it.
  if (Result<fs::FileInfo> existing = fs::Lstat(dest); existing) {
    return AlreadyExists();
  } else if (existing.error().kind != ErrorKind::not_exist) {
    return existing.error();
  }

  const std::string folder = path::Dir(dest);
  ClearAbandonedStaging(folder, std::chrono::system_clock::now());

  // The copy is made under a name no reader takes for a crash folder, in the same folder, so
  // that one rename publishes it whole.
  const std::string staging = path::Join({folder, StagingName(path::Base(dest), run_id)});
  if (Result<void> copied = copy::CopyDir(src, staging, FilterFunc); !copied) {
    RemoveStaging(staging);
    return copied;
  }
  if (Result<void> published = fs::Rename(staging, dest); !published) {
    RemoveStaging(staging);
    // Another run published the same crash first: its copy stays.
    if (published.error().kind == ErrorKind::exists) return AlreadyExists();
    return published;
  }
  return {};
}

bool FilingMayPassLater(const Error& error, const std::string& src) {
  if (error.kind != ErrorKind::not_exist && error.kind != ErrorKind::unavailable) return false;
  // A crash folder that has gone cannot be filed by anyone.
  Result<fs::FileInfo> source = fs::Stat(src);
  return source && source->type == fs::FileType::directory;
}

std::string GetUrl(const std::string& dir) {
  std::string url = "file:";
  url.reserve(url.size() + dir.size());
  for (char c : dir) url.push_back(c == '\\' ? '/' : c);
  return url;
}

}  // namespace crashreport
