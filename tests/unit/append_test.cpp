/*
 * Tests the append helpers. AppendToFile creates the file when it is absent, appends the text, and
 * returns the whole file's size after the write. CheckAppendable reports whether a path can be
 * appended to without creating or changing it. RenameWhenLarge moves the file to a second name
 * once its size reaches a bound, and is also given a lock path. Each test works in its own
 * ScopedTempDir, so paths never collide between tests. The last test runs four writer threads at
 * once to show that appends stay whole and that only files which reached the bound are renamed.
 */
#include "platform/fs/append.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "scoped_temp_dir.h"

namespace {

using platform::fs::AppendToFile;
using platform::fs::CheckAppendable;
using platform::fs::RenameWhenLarge;

TEST(AppendToFile, CreatesThenAppendsAndGivesTheSize) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "a.log";
  auto size = AppendToFile(path, "one\n");
  ASSERT_TRUE(size) << size.error().text;
  // The result is the file's total length, not the bytes just written: 4 after "one\n", then 8
  // after "two\n" is added.
  EXPECT_EQ(*size, 4u);
  size = AppendToFile(path, "two\n");
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(*size, 8u);
  EXPECT_EQ(testutil::ReadFile(path), "one\ntwo\n");
}

TEST(AppendToFile, AMissingFolderIsNotExist) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "missing/a.log";
  const auto size = AppendToFile(path, "x\n");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, platform::ErrorKind::not_exist);
  // The error text must name the file, so a log of the failure shows which path was meant.
  EXPECT_NE(size.error().text.find("a.log"), std::string::npos) << size.error().text;
}

TEST(CheckAppendable, OpensAnExistingFileAndChangesNothing) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "a.log";
  const auto missing = CheckAppendable(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_exist) << missing.error().text;
  EXPECT_FALSE(std::filesystem::exists(path));  // never created

  ASSERT_TRUE(AppendToFile(path, "one\n"));
  const auto there = CheckAppendable(path);
  EXPECT_TRUE(there) << there.error().text;
  EXPECT_EQ(testutil::ReadFile(path), "one\n");

  // A folder must be refused; only failure is asserted here, not which error kind it gives.
  const auto folder = CheckAppendable(dir.path());
  EXPECT_FALSE(folder);
}

TEST(RenameWhenLarge, RenamesOnlyAtTheBound) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "a.log";
  const std::string lock = dir / "a.log.lock";
  auto renamed = RenameWhenLarge(path, path + ".1", 10, lock);
  ASSERT_TRUE(renamed) << renamed.error().text;  // missing: nothing to do
  EXPECT_FALSE(*renamed);
  // Nine bytes against a bound of 10 is one short, so no rename happens and the older .1 content
  // must survive.
  testutil::WriteFile(path, "123456789");
  testutil::WriteFile(path + ".1", "older\n");
  renamed = RenameWhenLarge(path, path + ".1", 10, lock);
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_FALSE(*renamed);
  // The tenth byte makes the size exactly 10, so reaching the bound counts at equality. The rename
  // then replaces the older .1 content, and the current path reads as empty.
  ASSERT_TRUE(AppendToFile(path, "0"));
  renamed = RenameWhenLarge(path, path + ".1", 10, lock);
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(testutil::ReadFile(path + ".1"), "1234567890");
  EXPECT_EQ(testutil::ReadFile(path), "");
}

// Writers that append and rename at once, as runs started together do: every line stays whole,
// and the renamed file is always one that reached the bound, never a new file that another
// writer had just begun.
TEST(RenameWhenLarge, WritersAtOnceKeepLinesWholeAndRenameOnce) {
  testutil::ScopedTempDir dir;
  const std::string path = dir / "a.log";
  const std::string lock = dir / "a.log.lock";
  // Each line is 49 bytes with its newline, so about 41 lines fill the bound, and 1200 lines in
  // all force many renames.
  constexpr std::uint64_t kBound = 2000;
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // The text is "writer ", one digit and 40 x's: 7 + 1 + 40 = 48 characters before the
      // newline, which the check below relies on.
      const std::string line = "writer " + std::to_string(w) + std::string(40, 'x') + "\n";
      // A writer stops at its first error, so one failure is reported rather than hundreds. Each
      // thread writes only its own slot of `errors`.
      for (int i = 0; i < kLines && errors[w].empty(); ++i) {
        auto size = AppendToFile(path, line);
        if (!size) {
          errors[w] = size.error().text;
        } else if (*size >= kBound) {
          // A rename that loses to another's rename of the same file fails or finds nothing.
          (void)RenameWhenLarge(path, path + ".1", kBound, lock);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  for (const std::string& file : {path, path + ".1"}) {
    SCOPED_TRACE(file);
    const std::string text = testutil::ReadFile(file);
    // The last write may have reached the bound and been renamed, leaving no current file.
    if (file == path && text.empty()) continue;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // A torn or interleaved write would show as a line of another length or one without the
      // prefix.
      EXPECT_EQ(line.size(), 48u) << line;
      EXPECT_EQ(line.rfind("writer ", 0), 0u) << line;
      start = end + 1;
    }
  }
  // The renamed file must hold at least the bound, so no rename took a file that another writer
  // had just begun.
  EXPECT_GE(testutil::ReadFile(path + ".1").size(), kBound);
}

}  // namespace
