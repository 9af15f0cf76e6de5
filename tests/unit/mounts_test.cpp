// Mount points: fstab and mountinfo texts read, and a path judged against them. Pure, so it runs
// on every host.
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::mounts {
namespace {

// Lines that are not mount points are dropped: blank lines, comments (indented too), swap entries
// whether their mount point is "none" or a path, a line with one field, and a mount point that is
// not absolute. Octal escapes such as \040, \011 and \134 are undone, a trailing carriage return
// is dropped, tabs separate fields, and a trailing slash is removed. An entry counts as an
// automount by the x-systemd.automount option or by the autofs type.
TEST(ParseFstabTest, MountPointsWithTheirEscapesUndoneAndAutomountsMarked) {
  const std::string fstab =
      "# /etc/fstab: static file system information.\n"
      "\n"
      "UUID=0a1b2c3d /               ext4    errors=remount-ro 0 1\n"
      "UUID=4e5f6a7b none            swap    sw              0 0\n"
      "/dev/sdb1     /srv/swapfile   swap    defaults        0 0\n"
      "   # an indented comment\n"
      "//srv/crashes /mnt/crash\\040share cifs credentials=/etc/c,uid=1000 0 0\n"
      "srv:/crashes  /mnt/auto       nfs     noauto,x-systemd.automount,_netdev 0 0\n"
      "srv:/x        /mnt/not-auto   nfs     x-systemd.automount-timeout=5 0 0\n"
      "auto.master   /mnt/map        autofs  defaults        0 0\n"
      "tab\\011in    /mnt/a\\011b\\134c  nfs  defaults 0 0\r\n"
      "srv:/y\t/mnt/tabbed/\tnfs\tdefaults\t0\t0\n"
      "only-one-field\n"
      "proc          proc            proc    defaults        0 0\n";
  // The entries come out in the order of their lines in the fstab.
  const std::vector<FstabEntry> want = {
      {"/", false},           {"/mnt/crash share", false},
      {"/mnt/auto", true},    {"/mnt/not-auto", false},  // an option that only begins like it
      {"/mnt/map", true},     {"/mnt/a\tb\\c", false},
      {"/mnt/tabbed", false},  // cleaned
  };
  EXPECT_EQ(ParseFstab(fstab), want);
}

// The fifth field is taken even where the fourth, the root within the mounted file system, is not
// "/", and a line with too few fields is dropped.
TEST(ParseMountinfoTest, TheFifthFieldOfEachLine) {
  const std::string mountinfo =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "36 27 0:40 / /mnt/crash\\040share rw,relatime shared:5 - cifs //srv/crashes rw\n"
      "37 27 0:41 /sub /mnt/bound rw - ext4 /dev/sda1 rw\n"
      "short line\n";
  EXPECT_EQ(ParseMountinfo(mountinfo),
            (std::vector<std::string>{"/proc", "/", "/mnt/crash share", "/mnt/bound"}));
}

// The fstab offers a mount point with an escaped space, an automount by option, one by type, a
// nested pair under /srv/outer, and a plain /mnt/a, so each row below picks out a different case.
TEST(UnmountedMountPointAboveTest, OnlyAMountPointAboveThePathThatIsNotMounted) {
  const std::string fstab =
      "UUID=1 / ext4 defaults 0 1\n"
      "//srv/crashes /mnt/crash\\040share cifs defaults 0 0\n"
      "srv:/auto /mnt/auto nfs x-systemd.automount 0 0\n"
      "map /mnt/map autofs defaults 0 0\n"
      "srv:/outer /srv/outer nfs defaults 0 0\n"
      "srv:/inner /srv/outer/inner nfs defaults 0 0\n"
      "srv:/a /mnt/a nfs defaults 0 0\n";
  // Only the root file system is mounted, so every other fstab mount point counts as missing.
  const std::string root_only = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const std::string share_mounted =
      root_only + "36 27 0:40 / /mnt/crash\\040share rw - cifs //srv/crashes rw\n";
  const std::string inner_mounted =
      root_only + "38 27 0:42 / /srv/outer/inner rw - nfs srv:/inner rw\n";
  const std::string outer_mounted = root_only + "39 27 0:43 / /srv/outer rw - nfs srv:/outer rw\n";
  struct Row {
    const char* what;
    std::string path;
    std::string mountinfo;
    std::optional<std::string> want;
  };
  // The answer comes from the deepest fstab mount point at or above the path, matched by whole
  // components: it is reported only when mountinfo does not list it and it is not an automount.
  // For example, /srv/outer/other with only the inner mount listed has /srv/outer as its deepest,
  // which is not listed, so /srv/outer is returned.
  const std::vector<Row> rows = {
      {"the mount point itself, not mounted", "/mnt/crash share", root_only, "/mnt/crash share"},
      {"a folder inside it, not mounted", "/mnt/crash share/repo", root_only, "/mnt/crash share"},
      {"mounted", "/mnt/crash share/repo", share_mounted, std::nullopt},
      {"beside it: a name that only begins like it", "/mnt/crash shared/repo", root_only,
       std::nullopt},
      {"its parent", "/mnt", root_only, std::nullopt},
      {"on the root file system alone", "/var/crashes", root_only, std::nullopt},
      {"an automount by its option", "/mnt/auto/repo", root_only, std::nullopt},
      {"an automount by its type", "/mnt/map/repo", root_only, std::nullopt},
      {"nested, neither mounted: the deeper one", "/srv/outer/inner/repo", root_only,
       "/srv/outer/inner"},
      {"nested, the inner one mounted holds the path", "/srv/outer/inner/repo", inner_mounted,
       std::nullopt},
      {"nested, the inner one mounted: beside it the outer is missing", "/srv/outer/other",
       inner_mounted, "/srv/outer"},
      {"nested, the outer one mounted, the inner not", "/srv/outer/inner/repo", outer_mounted,
       "/srv/outer/inner"},
      {"a path not cleaned", "/mnt/a/./repo/", root_only, "/mnt/a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(UnmountedMountPointAbove(row.path, fstab, row.mountinfo), row.want);
  }
  // Nothing is known to be missing without a table. The root file system is always there, even
  // where mountinfo does not list it (a process whose root is a folder of another file system).
  EXPECT_EQ(UnmountedMountPointAbove("/mnt/a/repo", "", root_only), std::nullopt);
  // Here "/" is the deepest mount point, and the root is taken as mounted although mountinfo is
  // empty.
  EXPECT_EQ(UnmountedMountPointAbove("/var/x", fstab, ""), std::nullopt);
  // With an empty mountinfo, /mnt/a is not listed, so it is reported.
  EXPECT_EQ(UnmountedMountPointAbove("/mnt/a/repo", fstab, ""), "/mnt/a");
}

}  // namespace
}  // namespace platform::mounts
