// Mount points: whether a path lies on a file system that the system's table of file systems
// names but that is not mounted now, so that a share's empty mount point on the local disk is
// never taken for the share.
//
// Linux reads /etc/fstab (the file systems meant to be mounted) and /proc/self/mountinfo (those
// mounted now). Windows has no such table: its shares are reached by name, never through an
// empty local folder, so nothing is ever found there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mounts {

// A file system that fstab names: where it is mounted, its escapes undone, and whether it mounts
// on first access (type autofs, or "x-systemd.automount" among its options).
struct FstabEntry {
  std::string mount_point;
  bool automount = false;

  bool operator==(const FstabEntry&) const = default;
};

// The entries of an fstab text that mount somewhere: comments, blank lines, swap and mount
// points that are no absolute path ("none") left out. A blank in a field is written "\040", and
// any byte as a backslash and three octal digits.
//   "srv:/crashes /mnt/crash\040share nfs x-systemd.automount 0 0"
//     => {"/mnt/crash share", automount}
std::vector<FstabEntry> ParseFstab(std::string_view text);

// The mount points that a /proc/<pid>/mountinfo text shows mounted (its fifth field, escapes
// undone), in the order they are listed.
//   "36 25 0:40 / /mnt/crash\040share rw,relatime - cifs //srv/crashes rw" => {"/mnt/crash share"}
std::vector<std::string> ParseMountinfo(std::string_view text);

// The mount point that `fstab` names at or above `path` (absolute, cleaned, links resolved) and
// that `mountinfo` does not show mounted: the deepest such, when no file system that is mounted
// lies between it and `path` (one mounted there is the one `path` lies on). Nothing when `path`
// lies on mounted file systems. An automount counts as mounted: it mounts on access; and "/"
// always does.
//   path "/mnt/share/repo", fstab names /mnt/share, mountinfo does not => "/mnt/share"
//   the same with /mnt/share in mountinfo                               => nothing
std::optional<std::string> UnmountedMountPointAbove(std::string_view path, std::string_view fstab,
                                                    std::string_view mountinfo);
// The same, with fstab's entries and the mounted mount points already read.
std::optional<std::string> UnmountedMountPointAbove(std::string_view path,
                                                    const std::vector<FstabEntry>& fstab,
                                                    std::vector<std::string> mounted);

// As UnmountedMountPointAbove, with the links of `path` and of fstab's mount points resolved on
// this system first. Nothing when `path` cannot be resolved (it is not there). Windows: nothing.
std::optional<std::string> UnmountedMountPoint(const std::string& path, std::string_view fstab,
                                               std::string_view mountinfo);

// As above, with this system's /etc/fstab and /proc/self/mountinfo. Nothing when either cannot
// be read: then nothing is known to be missing. Windows: nothing.
std::optional<std::string> UnmountedMountPoint(const std::string& path);

}  // namespace platform::mounts
