// Filing: where the copy of the crash folder goes, which files it takes, publishing it whole,
// and the link to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include "copy/copy.h"
#include "platform/error.h"
#include "platform/path.h"

namespace crashreport {

// The user folder's name: a plain name unchanged; separators, ':' and control characters
// become '_'; "." and ".." become "_"; the name of the groups' folder on the share becomes
// FilingName's ("_groups").
std::string SafeUserName(std::string_view name);

// Why the crash folder path names no folder that may be copied (its last element is ".", ".."
// or a root); nothing when it is fine.
std::optional<std::string> UncopyableSourceReason(
    const std::string& src_dir, platform::path::Style style = platform::path::Style::native);

// True when `path` is `folder` or lies below it, both absolute and cleaned; in Windows style ASCII
// letters match without case. "/a/b/c" in "/a/b" => true; "/a/bc" in "/a/b" => false;
// "C:\A\b" in "c:\a" => true (Windows).
bool LiesWithin(std::string_view path, std::string_view folder,
                platform::path::Style style = platform::path::Style::native);

// Why the repository root may not be filed into: it lies inside the crash folder (the copy would
// copy into itself), compared on the cleaned, absolute paths. Nothing when it does not.
std::optional<std::string> RootInsideSourceReason(const std::string& root,
                                                  const std::string& src_dir);

// The root made absolute against the working folder and cleaned, so that the filing and the link
// name the same place wherever they are read ("relrepo" => "/work/app/relrepo"); "" stays "",
// and a root that cannot be resolved is kept as it is.
std::string AbsoluteRoot(const std::string& root);

// The crash's folder in the repository: root, safe user name, last element of `src_dir` (its
// FilingName).
std::string DestDir(const std::string& root, const std::string& user, const std::string& src_dir,
                    platform::path::Style style = platform::path::Style::native);

// The user folder the crash is filed in: root / SafeUserName(user); the root itself when no user
// name is known.
std::string UserFolder(const std::string& root, const std::string& user);

// The crash's folder in the repository, its name chosen (ChooseName, dest_name.h) among what the
// user folder holds now: root / safe user name / the first of "Name", "Name (2)", ... that is not
// there and not of a staging form. Where the user folder cannot be looked into (the root is
// missing, the user folder is a link or no folder), nothing counts as there.
std::string ChooseDestDir(const std::string& root, const std::string& user,
                          const std::string& src_dir);

// The copy filter: false for a path that ends in "dmp" in any case.
bool FilterFunc(const std::string& filepath);

// Files the crash folder; a failure is logged and the run goes on.
void CopyDir(const std::string& src, const std::string& dest, const copy::FilterFunc& filter);

// A filing is published whole: the crash folder is copied into a staging folder beside its
// destination, named StagingName(a fresh id), and only a whole copy is renamed to the
// destination. The staging folder's lock file, StagingName(id) + ".lock", is locked while the
// run files; another run removes a staging folder only when it can take that lock (the owner
// has ended). Only where the lock file is missing, or the file system cannot lock, does age
// decide: a staging folder this old is taken for abandoned.
inline constexpr std::chrono::hours kStagingAbandonedAfter{24};

// ".partial-0123456789abcdef" for the id 0123456789abcdef (16 lowercase hex digits). It does not
// repeat the crash folder's name, so any crash folder name that fits, fits staged.
std::string StagingName(std::string_view id);

// True for a name of the form StagingName gives.
bool IsStagingName(std::string_view name);
// True for a name of the form of a staging folder's lock file: StagingName(id) + ".lock".
bool IsStagingLockName(std::string_view name);

// Why the repository root cannot take a filing, as a cause that may pass (the typical one: the
// mount point of a share that is not mounted): "repository root <root> does not exist" (not_exist),
// "... is not a folder", "... cannot be reached: <reason>", and on Linux "repository root <root>
// lies on <mount point>, which is not mounted" when /etc/fstab names a mount point at or above
// the root (its links resolved) that is not mounted now (platform/mounts.h); nothing when it is
// a folder on mounted file systems.
std::optional<platform::Error> MissingRoot(const std::string& root);

// Why the user folder `folder` may not take a filing, as an ErrorKind::unsafe error: "the user
// folder <folder> is a link", "... is not a folder". Nothing when it is a real folder or is not
// there. Nothing is ever made, copied or cleared through such a folder.
std::optional<platform::Error> UnusableUserFolder(const std::string& folder);

// Files the crash folder `src` at `dest` (one or two levels below `root`), whole or not at all:
// the root must exist (MissingRoot); the user folder must be a real folder (UnusableUserFolder);
// staging folders in the folder of `dest` whose runs have ended are removed (logged), with lone
// lock files, even when the crash proves filed already; the user folder between them is made,
// one level, and the root flushed; the folder is copied (without dumps) into a staging folder of
// this filing, locked, each of its folders flushed, and that is renamed to `dest` without
// replacing anything, and the user folder flushed. A destination already there, before or at the
// rename, is ErrorKind::exists, "destination already exists", and nothing is changed. On any
// failure the staging folder is removed; what could not be removed is logged.
platform::Result<void> FileCrash(const std::string& src, const std::string& root,
                                 const std::string& dest, const std::string& run_id);

// True when a filing that failed with `error` may succeed later: the share or a folder on the way
// is missing or unreachable, the disk is full, an I/O or network error, or permission denied or
// a read-only share (a person may fix either), and the crash folder `src` is still there.
bool FilingMayPassLater(const platform::Error& error, const std::string& src);

// The line the message carries about a filing that has not happened, outside the call stack:
// for one kept for a later run, "Not filed yet: <why>; it will be filed when the share allows.";
// for one refused (ErrorKind::unsafe), "Not filed: <why>."; nothing for any other.
//   kept, "repository root /r does not exist"
//     => "Not filed yet: repository root /r does not exist; it will be filed when the share
//     allows."
//   refused, "the user folder /r/jdoe is a link" => "Not filed: the user folder /r/jdoe is a link."
std::optional<std::string> FilingNote(const platform::Error& error, bool kept);

// "file:" + `dir` with every backslash turned into a slash.
std::string GetUrl(const std::string& dir);

}  // namespace crashreport
