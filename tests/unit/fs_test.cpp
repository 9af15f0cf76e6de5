// The file-system facility's pure parts, on every host.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform::fs {
namespace {

// Only symbolic links and junctions (and the unknown tag 0) are links; the Linux subsystem's
// special files are neither links nor data; every other reparse point is the file or folder it
// marks.
TEST(ReparsePointType, OnlySymbolicLinksAndJunctionsAreLinks) {
  struct Row {
    const char* name;
    std::uint32_t tag;
    FileType file;    // for a reparse point whose attributes say file
    FileType folder;  // for one whose attributes say folder
  };
  const Row rows[] = {
      {"symbolic link", 0xA000000C, FileType::symlink, FileType::symlink},
      {"junction (mount point)", 0xA0000003, FileType::symlink, FileType::symlink},
      {"deduplicated file", 0x80000013, FileType::regular, FileType::directory},
      {"system-compressed file", 0x80000017, FileType::regular, FileType::directory},
      {"cloud placeholder", 0x9000001A, FileType::regular, FileType::directory},
      {"cloud placeholder, variant 3", 0x9000301A, FileType::regular, FileType::directory},
      {"single-instance store", 0x80000007, FileType::regular, FileType::directory},
      {"storage tier", 0xC0000004, FileType::regular, FileType::directory},
      {"projected file", 0x9000001C, FileType::regular, FileType::directory},
      {"distributed file system", 0x8000000A, FileType::regular, FileType::directory},
      {"app execution alias", 0x8000001B, FileType::regular, FileType::directory},
      {"a third party's tag", 0x00001234, FileType::regular, FileType::directory},
      {"reserved tag 0: unknown, so never followed", 0, FileType::symlink, FileType::symlink},
      {"reserved tag 1", 1, FileType::regular, FileType::directory},
      {"socket", 0x80000023, FileType::other, FileType::other},
      {"Linux subsystem FIFO", 0x80000024, FileType::other, FileType::other},
      {"Linux subsystem character device", 0x80000025, FileType::other, FileType::other},
      {"Linux subsystem block device", 0x80000026, FileType::other, FileType::other},
      {"Linux subsystem symbolic link", 0xA000001D, FileType::other, FileType::other},
      // Near misses of the link tags are not links.
      {"symbolic link tag without its high bits", 0x0000000C, FileType::regular,
       FileType::directory},
      {"junction tag plus one", 0xA0000004, FileType::regular, FileType::directory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReparsePointType(row.tag, FileType::regular), row.file);
    EXPECT_EQ(ReparsePointType(row.tag, FileType::directory), row.folder);
  }
}

}  // namespace
}  // namespace platform::fs
