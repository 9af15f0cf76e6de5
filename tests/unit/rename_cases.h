// What a rename that never replaces must do, as a table any such rename is run against: the
// platform's Rename, and on POSIX the way it goes on file systems that cannot refuse to replace.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace renametest {

namespace stdfs = std::filesystem;

inline void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// What is at a path, for comparing before and after: "file:<content>", "dir:<names>",
// "link:<target>", or "none".
inline std::string Describe(const std::string& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(status)) return "none";
  if (stdfs::is_symlink(status)) return "link:" + stdfs::read_symlink(path).generic_string();
  if (stdfs::is_directory(status)) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(path)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text = "dir:";
    for (const std::string& name : names) text += name + ",";
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  return "file:" +
         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes one of the things a rename may meet at either end: "file", "empty dir", "full dir" or
// "none".
inline void Make(const std::string& what, const std::string& path) {
  if (what == "file") {
    Write(path, "content of " + stdfs::path(path).filename().string());
  } else if (what == "empty dir") {
    ASSERT_TRUE(stdfs::create_directory(path));
  } else if (what == "full dir") {
    ASSERT_TRUE(stdfs::create_directory(path));
    Write(path + "/inside", "x");
  } else {
    ASSERT_EQ(what, "none");
  }
}

using RenameFunc =
    std::function<platform::Result<void>(const std::string& from, const std::string& to)>;

// Renames every kind of thing onto every kind of thing in `dir`: onto nothing it moves whole;
// onto anything it is refused as "destination already exists", and both ends stay as they were.
inline void ExpectNeverReplaces(const std::string& dir, const RenameFunc& rename) {
  struct Case {
    std::string from;
    std::string to;
    bool want_ok;
  };
  const Case cases[] = {
      {"file", "none", true},
      {"full dir", "none", true},
      {"empty dir", "none", true},
      {"file", "file", false},
      {"file", "empty dir", false},
      {"file", "full dir", false},
      {"full dir", "file", false},
      {"full dir", "empty dir", false},
      {"empty dir", "empty dir", false},
      {"full dir", "full dir", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " onto " + c.to);
    const std::string from = dir + "/from" + std::to_string(n);
    const std::string to = dir + "/to" + std::to_string(n++);
    Make(c.from, from);
    Make(c.to, to);
    const std::string from_before = Describe(from);
    const std::string to_before = Describe(to);

    platform::Result<void> renamed = rename(from, to);
    if (c.want_ok) {
      ASSERT_TRUE(renamed.ok()) << renamed.error().text;
      EXPECT_EQ(Describe(from), "none");
      EXPECT_EQ(Describe(to), from_before);
    } else {
      ASSERT_FALSE(renamed.ok());
      EXPECT_EQ(renamed.error().text, "rename " + from + " " + to + ": destination already exists");
      EXPECT_EQ(renamed.error().kind, platform::ErrorKind::exists);
      EXPECT_EQ(Describe(from), from_before);
      EXPECT_EQ(Describe(to), to_before);
    }
  }
}

}  // namespace renametest
