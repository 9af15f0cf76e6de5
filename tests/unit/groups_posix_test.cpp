#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "grouping/groups.h"
#include "scoped_temp_dir.h"

namespace crashreport::grouping {
namespace {

// A link where the group's folders go is never gone through: the run posts as ever.
TEST(GroupsPosixTest, ALinkIsRefusedAsTheGroupsFolderOrASignatureFolder) {
  for (const std::string where : {".groups", ".groups/0123456789abcdef"}) {
    SCOPED_TRACE(where);
    testutil::ScopedTempDir dir;
    const std::string elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(std::filesystem::path(dir / where).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, dir / where);
    platform::Result<Group> group = Group::Open(dir.path(), "0123456789abcdef", "run1");
    ASSERT_FALSE(group.ok());
    EXPECT_EQ(group.error().kind, platform::ErrorKind::unsafe);
    EXPECT_NE(group.error().text.find("is a link"), std::string::npos) << group.error().text;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

// Every user's runs write in the group's folders: they take the root's permission bits, whatever
// the umask of the run that made them.
TEST(GroupsPosixTest, TheGroupsFoldersTakeTheRootsPermissions) {
  testutil::ScopedTempDir dir;
  const std::string root = dir / "repo";
  std::filesystem::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  const mode_t old = ::umask(022);
  platform::Result<Group> group = Group::Open(root, "0123456789abcdef", "run1");
  ::umask(old);
  ASSERT_TRUE(group.ok()) << group.error().text;
  for (const std::string& folder : {root + "/.groups", root + "/.groups/0123456789abcdef"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << folder;
  }
}

}  // namespace
}  // namespace crashreport::grouping
