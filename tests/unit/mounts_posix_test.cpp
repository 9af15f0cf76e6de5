// Mount points on Linux: the links of the path, and of fstab's mount points, resolved on the real
// file system before the tables are read.
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_temp_dir.h"

namespace platform::mounts {
namespace {

namespace stdfs = std::filesystem;

class UnmountedMountPointTest : public testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder itself may lie under a link.
    real_ = stdfs::canonical(temp_.path()).string();
    stdfs::create_directories(real_ + "/share/repo");  // an empty local mount point, and a root
    stdfs::create_directory_symlink(real_ + "/share", real_ + "/via-link");
    stdfs::create_directories(real_ + "/local/repo");
  }

  // An fstab naming `mount_point`, and a mountinfo that shows only the root file system mounted.
  static std::string Fstab(const std::string& mount_point) {
    return "UUID=1 / ext4 defaults 0 1\nsrv:/crashes " + mount_point + " nfs defaults 0 0\n";
  }
  static constexpr const char* kRootOnly = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

  testutil::ScopedTempDir temp_;
  std::string real_;
};

TEST_F(UnmountedMountPointTest, TheLinksOfThePathAndOfTheMountPointAreResolved) {
  struct Row {
    const char* what;
    std::string path;
    std::string fstab_mount_point;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"the root itself", real_ + "/share/repo", real_ + "/share", real_ + "/share"},
      {"the root reached through a link", real_ + "/via-link/repo", real_ + "/share",
       real_ + "/share"},
      {"the root is the link", real_ + "/via-link", real_ + "/share", real_ + "/share"},
      {"the mount point named through a link", real_ + "/share/repo", real_ + "/via-link",
       real_ + "/share"},
      {"a root on another folder", real_ + "/local/repo", real_ + "/share", std::nullopt},
      {"a root that is not there", real_ + "/share/missing", real_ + "/share", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(UnmountedMountPoint(row.path, Fstab(row.fstab_mount_point), kRootOnly), row.want);
  }
  // Once mountinfo shows the share mounted, the root lies on it.
  const std::string mounted =
      std::string(kRootOnly) + "40 27 0:50 / " + real_ + "/share rw - nfs srv:/crashes rw\n";
  EXPECT_EQ(UnmountedMountPoint(real_ + "/via-link/repo", Fstab(real_ + "/share"), mounted),
            std::nullopt);
}

}  // namespace
}  // namespace platform::mounts
