// Filing the crash in the repository: where the copy goes, which files it takes, the run's copy
// and the link to it.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "dest_name.h"
#include "filing.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/mounts.h"
#include "platform/path.h"
#include "platform/system/system.h"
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

// "jdoe" => jdoe, "..\..\elsewhere" => .._.._elsewhere, "C:x" => C_x, ".." => _, "" => "",
// ".groups" => _groups.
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
  return FilingName(safe);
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
  return path::Join({root, SafeUserName(user), FilingName(path::Base(src_dir, style))}, style);
}

std::string UserFolder(const std::string& root, const std::string& user) {
  return path::Join({root, SafeUserName(user)});
}

std::string ChooseDestDir(const std::string& root, const std::string& user,
                          const std::string& src_dir) {
  const std::string folder = UserFolder(root, user);
  // Only a folder that a filing may use is looked into.
  const bool seen = !MissingRoot(root) &&
                    (path::Clean(folder) == path::Clean(root) || !UnusableUserFolder(folder));
  // A name counts as taken when anything is there, even a link; on a file system that ignores
  // case, a name that differs only in case is found there too. A name that cannot be looked up
  // counts as free: the filing then meets what is there.
  const auto taken = [&](const std::string& name) {
    return seen && fs::Lstat(path::Join({folder, name})).ok();
  };
  return path::Join({folder, ChooseName(path::Base(src_dir), taken)});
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

constexpr std::string_view kStagingPrefix = ".partial-";
constexpr std::string_view kLockSuffix = ".lock";
// A staging lock file that another run took meanwhile is made again under a new name, this many
// times in all.
constexpr int kStagingAttempts = 5;
constexpr std::size_t kIdDigits = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Error AlreadyExists() { return Error{"destination already exists", ErrorKind::exists}; }

// Removes `staging`, logging what could not be removed.
void RemoveStaging(const std::string& staging) {
  if (Result<void> removed = fs::RemoveFolder(staging); !removed) {
    platform::Log("could not remove the staging folder " + staging + ": " + removed.error().text);
  }
}

// Says once in the run that staging folders are judged by their age in `folder`.
void SayNoLocks(const std::string& folder) {
  static std::once_flag said;
  std::call_once(said, [&] {
    platform::Log("the file system of " + folder +
                  " cannot lock; staging folders left more than 24 h ago are taken for "
                  "abandoned");
  });
}

// Removes the staging folders in `folder` whose runs have ended, with their lock files: a
// folder of the staging form whose lock file this run can lock. A lock held by another run
// means that run is still filing, whatever the folder's age. Age decides only when the lock
// file is missing (a run killed between removing it and removing its folder cannot leave that,
// but a hand or an older version can) or locking is not supported: then 24 h. Lone lock files
// whose lock can be taken are removed too (a run killed after publishing leaves one). Only
// folders of the staging form and regular files of the lock form are ever removed: a link, a
// FIFO, a file or anything else under those names is left alone, even when it takes the place
// of a staging folder or a lock file after the listing. A folder that is not there, or cannot
// be listed, has none to clear.
void ClearAbandonedStaging(const std::string& folder, std::chrono::system_clock::time_point now) {
  Result<std::vector<fs::DirEntry>> entries = fs::ReadDir(folder);
  if (!entries) return;
  std::set<std::string> staging_folders;
  for (const fs::DirEntry& entry : *entries) {
    if (entry.info.type == fs::FileType::directory && IsStagingName(entry.name)) {
      staging_folders.insert(entry.name);
    }
  }
  for (const fs::DirEntry& entry : *entries) {
    if (entry.info.type != fs::FileType::directory || !IsStagingName(entry.name)) continue;
    const std::string staging = path::Join({folder, entry.name});
    const std::string lock_path = staging + std::string(kLockSuffix);
    Result<fs::FileLock> lock = fs::FileLock::TryLock(lock_path, fs::FileLock::Create::no);
    if (!lock) {
      const ErrorKind kind = lock.error().kind;
      if (kind == ErrorKind::unsupported) SayNoLocks(folder);
      const bool judged_by_age = kind == ErrorKind::unsupported || kind == ErrorKind::not_exist;
      if (!judged_by_age || now - entry.info.modified < kStagingAbandonedAfter) continue;
    }
    if (Result<void> removed = fs::RemoveFolder(staging); !removed) {
      platform::Log("could not remove the staging folder " + staging +
                    " left by an earlier run: " + removed.error().text);
      continue;
    }
    // While locked, so that no run takes it meanwhile; and only the file that was locked.
    if (lock && lock->Holds(lock_path)) fs::Remove(lock_path);
    platform::Log("removed the staging folder " + staging + " left by an earlier run");
  }
  for (const fs::DirEntry& entry : *entries) {
    if (entry.info.type != fs::FileType::regular || entry.name.size() <= kLockSuffix.size()) {
      continue;
    }
    const std::string staging_name = entry.name.substr(0, entry.name.size() - kLockSuffix.size());
    if (!entry.name.ends_with(kLockSuffix) || !IsStagingName(staging_name) ||
        staging_folders.contains(staging_name)) {
      continue;
    }
    const std::string lock_path = path::Join({folder, entry.name});
    // TryLock takes only a regular file, and Holds tells that it is still the one at the name.
    if (Result<fs::FileLock> lock = fs::FileLock::TryLock(lock_path, fs::FileLock::Create::no);
        lock && lock->Holds(lock_path)) {
      fs::Remove(lock_path);
    }
  }
}

// A fresh staging name: 16 hex digits from the system's random source, or the run id when that
// fails (unique enough: a run files one crash at a time).
std::string NewStagingName(const std::string& run_id) {
  Result<std::string> random = platform::RandomHex(kIdDigits / 2);
  return StagingName(random ? *random : run_id);
}

}  // namespace

std::string StagingName(std::string_view id) {
  std::string name(kStagingPrefix);
  name.append(id);
  return name;
}

bool IsStagingName(std::string_view name) {
  if (name.size() != kStagingPrefix.size() + kIdDigits || !name.starts_with(kStagingPrefix)) {
    return false;
  }
  const std::string_view id = name.substr(kStagingPrefix.size());
  return std::all_of(id.begin(), id.end(), IsLowerHex);
}

bool IsStagingLockName(std::string_view name) {
  return name.ends_with(kLockSuffix) &&
         IsStagingName(name.substr(0, name.size() - kLockSuffix.size()));
}

std::optional<Error> MissingRoot(const std::string& root) {
  Result<fs::FileInfo> info = fs::Stat(root);
  if (info && info->type == fs::FileType::directory) {
    // The empty local folder of a share that is not mounted is no root: a copy filed there
    // would be hidden once the share is back.
    if (std::optional<std::string> mount_point = platform::mounts::UnmountedMountPoint(root)) {
      return Error{
          "repository root " + root + " lies on " + *mount_point + ", which is not mounted",
          ErrorKind::not_exist};
    }
    return std::nullopt;
  }
  if (info) return Error{"repository root " + root + " is not a folder", ErrorKind::not_exist};
  if (info.error().kind == ErrorKind::not_exist) {
    return Error{"repository root " + root + " does not exist", ErrorKind::not_exist};
  }
  return Error{"repository root " + root + " cannot be reached: " + info.error().text,
               info.error().kind};
}

std::optional<Error> UnusableUserFolder(const std::string& folder) {
  Result<fs::FileInfo> info = fs::Lstat(folder);
  if (!info || info->type == fs::FileType::directory) return std::nullopt;
  if (info->type == fs::FileType::symlink) {
    return Error{"the user folder " + folder + " is a link", ErrorKind::unsafe};
  }
  return Error{"the user folder " + folder + " is not a folder", ErrorKind::unsafe};
}

Result<void> FileCrash(const std::string& src, const std::string& root, const std::string& dest,
                       const std::string& run_id) {
  if (std::optional<Error> missing = MissingRoot(root)) return *missing;
  // The user folder, one level below the root; never the root or its parents. Nothing is looked
  // up, made or cleared through one that is not a real folder.
  const std::string folder = path::Dir(dest);
  const bool in_user_folder = path::Clean(folder) != path::Clean(root);
  if (in_user_folder) {
    if (std::optional<Error> unusable = UnusableUserFolder(folder)) return *unusable;
  }
  // Leftovers are cleared first, also for a crash filed already: a run killed after publishing
  // leaves its lock file, and a later try of that very filing is all that may come.
  ClearAbandonedStaging(folder, std::chrono::system_clock::now());
  // A copy already filed is never touched, and no staging is begun for it.
  if (Result<fs::FileInfo> existing = fs::Lstat(dest); existing) {
    return AlreadyExists();
  } else if (existing.error().kind != ErrorKind::not_exist) {
    return existing.error();
  }
  Result<fs::FileInfo> source = fs::Stat(src);
  if (!source) return source.error();
  if (source->type != fs::FileType::directory) return Error{"source is not a directory"};

  // The user folder is made one level below the root; never the root or its parents.
  if (in_user_folder) {
    if (Result<void> made = fs::Mkdir(folder, 0777); made) {
      fs::SyncDir(root);
    } else if (made.error().kind != ErrorKind::exists) {
      return made;
    } else if (std::optional<Error> unusable = UnusableUserFolder(folder)) {
      // Something other than a folder took its name meanwhile.
      return *unusable;
    }
  }

  // The copy is made under a name no reader takes for a crash folder, in the same folder, so
  // that one rename publishes it whole. Its lock file is locked before the folder is made, so
  // that no other run ever takes the folder for abandoned while this run lives.
  // A run clearing leftovers may take a lock file between its making and its locking here, and
  // remove it: then this run starts again under a new name, never without its lock file.
  std::string staging;
  std::string lock_path;
  Result<fs::FileLock> lock = Error{"no staging folder"};
  for (int attempt = 1;; ++attempt) {
    staging = path::Join({folder, NewStagingName(run_id)});
    lock_path = staging + std::string(kLockSuffix);
    lock = fs::FileLock::TryLock(lock_path, fs::FileLock::Create::if_missing);
    if (lock && lock->Holds(lock_path)) break;
    if (!lock && lock.error().kind == ErrorKind::unsupported) {
      SayNoLocks(folder);
      break;
    }
    const bool taken = lock || lock.error().kind == ErrorKind::busy;
    if (!taken || attempt == kStagingAttempts) {
      if (lock) return Error{"lock " + lock_path + ": removed by another run", ErrorKind::busy};
      return lock.error();
    }
  }
  const auto end_staging = [&] {
    fs::Remove(lock_path);
    if (lock) lock->Release();
  };

  if (Result<void> copied = copy::CopyDir(src, staging, FilterFunc); !copied) {
    RemoveStaging(staging);
    end_staging();
    return copied;
  }
  if (Result<void> published = fs::Rename(staging, dest); !published) {
    RemoveStaging(staging);
    end_staging();
    // Another run published the same crash first: its copy stays.
    if (published.error().kind == ErrorKind::exists) return AlreadyExists();
    return published;
  }
  fs::SyncDir(folder);
  end_staging();
  return {};
}

bool FilingMayPassLater(const Error& error, const std::string& src) {
  if (error.kind != ErrorKind::not_exist && error.kind != ErrorKind::unavailable &&
      error.kind != ErrorKind::denied) {
    return false;
  }
  // A crash folder that has gone cannot be filed by anyone.
  Result<fs::FileInfo> source = fs::Stat(src);
  return source && source->type == fs::FileType::directory;
}

std::optional<std::string> FilingNote(const Error& error, bool kept) {
  if (kept) return "Not filed yet: " + error.text + "; it will be filed when the share allows.";
  if (error.kind == ErrorKind::unsafe) return "Not filed: " + error.text + ".";
  return std::nullopt;
}

std::string GetUrl(const std::string& dir) {
  std::string url = "file:";
  url.reserve(url.size() + dir.size());
  for (char c : dir) url.push_back(c == '\\' ? '/' : c);
  return url;
}

}  // namespace crashreport
