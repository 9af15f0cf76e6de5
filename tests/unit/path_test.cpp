// Lexical path functions in both styles, whatever the host.
#include "platform/path.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::path {
namespace {

// One input, the posix result and the windows result.
struct Row {
  std::string input;
  std::string posix;
  std::string windows;
};

std::string Trace(const std::string& input) { return "input: \"" + input + "\""; }

TEST(PathTest, HostStyleIsConcrete) {
  const Style host = HostStyle();
  EXPECT_NE(host, Style::native);
  EXPECT_EQ(Separator(), Separator(host));
  for (const std::string p : {"a//b/../c/", "\\\\srv\\share\\x\\..", "C:x", ""}) {
    SCOPED_TRACE(Trace(p));
    EXPECT_EQ(Clean(p), Clean(p, host));
    EXPECT_EQ(Base(p), Base(p, host));
    EXPECT_EQ(VolumeName(p), VolumeName(p, host));
  }
}

TEST(PathTest, Separators) {
  EXPECT_EQ(Separator(Style::posix), '/');
  EXPECT_EQ(Separator(Style::windows), '\\');
  EXPECT_TRUE(IsSeparator('/', Style::posix));
  EXPECT_FALSE(IsSeparator('\\', Style::posix));
  EXPECT_TRUE(IsSeparator('/', Style::windows));
  EXPECT_TRUE(IsSeparator('\\', Style::windows));
  EXPECT_FALSE(IsSeparator(':', Style::windows));
}

TEST(PathTest, VolumeName) {
  const std::vector<Row> rows = {
      {"", "", ""},
      {"/foo", "", ""},
      {"C:\\foo", "", "C:"},
      {"c:", "", "c:"},
      {"C:foo", "", "C:"},
      {"1:\\foo", "", ""},  // not a drive letter
      {"\\\\srv\\share\\x", "", "\\\\srv\\share"},
      {"\\\\srv\\share", "", "\\\\srv\\share"},
      {"//srv/share/x", "", "//srv/share"},
      {"\\\\srv/share\\x", "", "\\\\srv/share"},
      // Incomplete or malformed UNC prefixes are no volume.
      {"\\\\srv", "", ""},
      {"\\\\srv\\", "", ""},
      {"\\\\", "", ""},
      {"\\\\\\srv\\share", "", ""},
      {"\\\\srv\\\\share", "", ""},
      // Device paths: the prefix and the next element.
      {"\\\\.\\C:\\x", "", "\\\\.\\C:"},
      {"\\\\?\\C:\\x", "", "\\\\?\\C:"},
      {"\\\\?\\UNC\\srv\\share\\x", "", "\\\\?\\UNC\\srv\\share"},
      {"\\\\.\\UNC\\srv\\share\\x", "", "\\\\.\\UNC\\srv\\share"},
      // ... but only with a server and a share, as in plain UNC.
      {"\\\\?\\UNC\\srv", "", ""},
      {"\\\\?\\UNC\\srv\\", "", ""},
      {"\\\\?\\UNC\\srv\\\\share", "", ""},
      {"\\\\?\\UNC\\\\share\\x", "", ""},
      {"\\\\?\\UNC\\", "", ""},
      {"\\\\?\\UNC", "", ""},
      {"\\\\.\\UNC\\srv", "", ""},
      {"\\??\\UNC\\srv", "", ""},
      {"//?/UNC/srv/share", "", "//?/UNC/srv/share"},
      {"\\\\?\\unc\\srv\\share", "", "\\\\?\\unc\\srv\\share"},
      {"\\\\?\\UNCX\\srv", "", "\\\\?\\UNCX"},  // a device named otherwise
      // The NT object prefix, written with backslashes only.
      {"\\??\\C:\\x", "", "\\??\\C:"},
      {"\\??\\C:", "", "\\??\\C:"},
      {"\\??\\UNC\\srv\\share\\x", "", "\\??\\UNC\\srv\\share"},
      {"\\??\\", "", "\\??\\"},
      {"\\??", "", ""},
      {"/?\?/C:/x", "", ""},
      {"\\?\?/C:\\x", "", ""},
      {"/??\\C:\\x", "", ""},
      // A server, share or device name of "." or ".." is a step in the path, not a name.
      {"\\\\srv\\..\\share\\x", "", ""},
      {"\\\\srv\\.\\x", "", ""},
      {"\\\\srv\\..", "", ""},
      {"\\\\..\\share\\x", "", ""},
      {"\\\\.\\share", "", "\\\\.\\share"},  // "\\.\" is the device prefix
      {"//../share/x", "", ""},
      {"\\\\.\\..\\x", "", ""},
      {"\\\\.\\.\\C:\\x", "", ""},
      {"\\\\?\\..\\C:\\x", "", ""},
      {"\\\\?\\.", "", ""},
      {"\\\\?\\UNC\\srv\\..\\x", "", ""},
      {"\\\\?\\UNC\\..\\share\\x", "", ""},
      {"\\\\.\\UNC\\srv\\.", "", ""},
      {"\\??\\..\\C:\\x", "", ""},
      {"\\??\\UNC\\srv\\..\\x", "", ""},
      // Other names made of dots are names.
      {"\\\\srv\\...\\x", "", "\\\\srv\\..."},
      {"\\\\..srv\\share", "", "\\\\..srv\\share"},
      {"\\\\?\\...\\x", "", "\\\\?\\..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    EXPECT_EQ(VolumeName(row.input, Style::posix), row.posix);
    EXPECT_EQ(VolumeName(row.input, Style::windows), row.windows);
  }
}

TEST(PathTest, Clean) {
  const std::vector<Row> rows = {
      {"", ".", "."},
      {".", ".", "."},
      {"..", "..", ".."},
      {"./", ".", "."},
      {"a", "a", "a"},
      {"a//b/./c/..", "a/b", "a\\b"},
      {"a/b/", "a/b", "a\\b"},
      {"a/../..", "..", ".."},
      {"../../a", "../../a", "..\\..\\a"},
      {"a/../b/../..", "..", ".."},
      {"/", "/", "\\"},
      {"//", "/", "\\"},
      {"/..", "/", "\\"},
      {"/../a/", "/a", "\\a"},
      {"a\\b", "a\\b", "a\\b"},
      {"a\\..\\b", "a\\..\\b", "b"},
      {"C:", "C:", "C:."},
      {"C:\\..", "C:\\..", "C:\\"},
      {"C:/a/../b\\", "C:/b\\", "C:\\b"},
      {"C:a\\..\\..", "C:a\\..\\..", "C:.."},
      {"C:\\", "C:\\", "C:\\"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\..", "\\\\srv\\share\\..", "\\\\srv\\share\\"},
      {"//srv/share/x/../y/", "/srv/share/y", "\\\\srv\\share\\y"},
      {"//srv/share", "/srv/share", "\\\\srv\\share"},
      {"\\\\srv", "\\\\srv", "\\srv"},  // no share: not a UNC prefix
      {"\\\\.\\C:\\a\\..\\b", "\\\\.\\C:\\a\\..\\b", "\\\\.\\C:\\b"},
      {"\\\\?\\UNC\\srv\\share\\..", "\\\\?\\UNC\\srv\\share\\..", "\\\\?\\UNC\\srv\\share\\"},
      // Without a share, "\\?\UNC\srv" is a rooted path like "\\srv".
      {"\\\\?\\UNC\\srv", "\\\\?\\UNC\\srv", "\\?\\UNC\\srv"},
      {"\\\\?\\UNC\\srv\\..\\..", "\\\\?\\UNC\\srv\\..\\..", "\\?"},
      // A colon in what becomes the first element must not turn into a drive.
      {"a/../c:x", "c:x", ".\\c:x"},
      {"c:x", "c:x", "c:x"},
      // A "." or ".." server, share or device name is no volume: its ".." is resolved.
      {"\\\\srv\\..\\share\\x", "\\\\srv\\..\\share\\x", "\\share\\x"},
      {"//srv/../share/x", "/share/x", "\\share\\x"},
      {"\\\\srv\\..", "\\\\srv\\..", "\\"},
      {"\\\\srv\\.\\x", "\\\\srv\\.\\x", "\\srv\\x"},
      {"\\\\..\\..\\x", "\\\\..\\..\\x", "\\x"},
      {"\\\\.\\..\\x", "\\\\.\\..\\x", "\\x"},
      {"\\\\.\\.\\C:\\x", "\\\\.\\.\\C:\\x", "\\C:\\x"},
      {"\\\\?\\..\\C:\\x", "\\\\?\\..\\C:\\x", "\\C:\\x"},
      {"\\\\?\\UNC\\srv\\..\\x", "\\\\?\\UNC\\srv\\..\\x", "\\?\\UNC\\x"},
      {"\\\\?\\UNC\\..\\srv\\share\\x", "\\\\?\\UNC\\..\\srv\\share\\x", "\\?\\srv\\share\\x"},
      {"\\\\srv\\...\\x\\..", "\\\\srv\\...\\x\\..", "\\\\srv\\...\\"},
      // The NT object prefix is a volume like "\\?\".
      {"\\??\\UNC\\srv\\share\\a\\..\\..\\..\\b", "\\??\\UNC\\srv\\share\\a\\..\\..\\..\\b",
       "\\??\\UNC\\srv\\share\\b"},
      {"\\??\\C:\\a\\..\\..\\b", "\\??\\C:\\a\\..\\..\\b", "\\??\\C:\\b"},
      {"\\??\\C:", "\\??\\C:", "\\??\\C:"},
      {"\\??\\C:\\", "\\??\\C:\\", "\\??\\C:\\"},
      {"\\??\\..\\C:\\y", "\\??\\..\\C:\\y", "\\C:\\y"},
      // ... and a clean never makes one: "\??\C:\y" would read as C:\y.
      {"\\x\\..\\??\\C:\\y", "\\x\\..\\??\\C:\\y", "\\.\\??\\C:\\y"},
      {"/x/../?\?/C:/y", "/?\?/C:/y", "\\.\\??\\C:\\y"},
      {"/?\?/C:/y", "/?\?/C:/y", "\\.\\??\\C:\\y"},
      {"\\?\?/C:", "\\?\?/C:", "\\.\\??\\C:"},
      {"\\??\\.\\C:", "\\??\\.\\C:", "\\.\\??\\C:"},
      {"\\\\srv\\..\\??\\C:", "\\\\srv\\..\\??\\C:", "\\.\\??\\C:"},
      {"\\.\\??\\C:\\y", "\\.\\??\\C:\\y", "\\.\\??\\C:\\y"},
      {"\\??", "\\??", "\\??"},
      {"x\\..\\??\\C:", "x\\..\\??\\C:", "??\\C:"},  // relative: "??" is only a name
      {"C:\\x\\..\\??\\D:", "C:\\x\\..\\??\\D:", "C:\\??\\D:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    EXPECT_EQ(Clean(row.input, Style::posix), row.posix);
    EXPECT_EQ(Clean(row.input, Style::windows), row.windows);
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(row.posix, Style::posix), row.posix);
    EXPECT_EQ(Clean(row.windows, Style::windows), row.windows);
  }
}

TEST(PathTest, Join) {
  struct JoinRow {
    std::vector<std::string> elements;
    std::string posix;
    std::string windows;
  };
  const std::vector<JoinRow> rows = {
      {{}, "", ""},
      {{"", ""}, "", ""},
      {{"a"}, "a", "a"},
      {{"a", "", "b"}, "a/b", "a\\b"},
      {{"", "a", "b", ""}, "a/b", "a\\b"},
      {{"a/", "/b"}, "a/b", "a\\b"},
      {{"/", "a"}, "/a", "\\a"},
      {{"a", "..", "..", "b"}, "../b", "..\\b"},
      {{"a", "."}, "a", "a"},
      {{"\\\\s\\sh", "u", "c"}, "\\\\s\\sh/u/c", "\\\\s\\sh\\u\\c"},
      {{"//srv/share", "x"}, "/srv/share/x", "\\\\srv\\share\\x"},
      {{"\\\\srv\\share\\", "..", ".."}, "..", "\\\\srv\\share\\"},
      // A bare drive stays relative to the drive's current folder.
      {{"C:", "x"}, "C:/x", "C:x"},
      {{"C:", "", "\\x"}, "C:/\\x", "C:\\x"},
      {{"C:\\", "x"}, "C:\\/x", "C:\\x"},
      // Separate elements never make a UNC prefix.
      {{"", "\\\\srv"}, "\\\\srv", "\\srv"},
      {{"\\\\srv", "share"}, "\\\\srv/share", "\\srv\\share"},
      {{"\\\\", "srv", "share"}, "\\\\/srv/share", "\\srv\\share"},
      {{"\\", "\\srv", "share"}, "\\/\\srv/share", "\\srv\\share"},
      {{"/", "/srv", "share"}, "/srv/share", "\\srv\\share"},
      // ... nor a device or NT prefix.
      {{"\\??", "C:", "x"}, "\\?\?/C:/x", "\\.\\??\\C:\\x"},
      {{"\\", "\\??\\C:"}, "\\/\\??\\C:", "\\.\\??\\C:"},
      {{"\\\\", "?", "C:"}, "\\\\/?/C:", "\\?\\C:"},
      // A prefix with a "." or ".." server, share or device name is no volume, and the next
      // elements do not make one.
      {{"\\\\srv\\..", "share", "x"}, "\\\\srv\\../share/x", "\\share\\x"},
      {{"\\\\srv\\.", "share", "x"}, "\\\\srv\\./share/x", "\\srv\\share\\x"},
      {{"\\\\.\\..", "share", "x"}, "\\\\.\\../share/x", "\\share\\x"},
      {{"\\\\?\\UNC\\srv\\..", "share", "x"}, "\\\\?\\UNC\\srv\\../share/x", "\\?\\UNC\\share\\x"},
      // A complete prefix is kept whole.
      {{"\\??\\C:", "..", "x"}, "x", "\\??\\C:\\x"},
      {{"\\??\\UNC\\srv\\share", "..", "x"}, "x", "\\??\\UNC\\srv\\share\\x"},
  };
  for (const JoinRow& row : rows) {
    std::string trace = "elements:";
    for (const std::string& e : row.elements) trace += " \"" + e + "\"";
    SCOPED_TRACE(trace);
    EXPECT_EQ(Join(row.elements, Style::posix), row.posix);
    EXPECT_EQ(Join(row.elements, Style::windows), row.windows);
  }
  // The initializer-list form agrees with the vector form.
  EXPECT_EQ(Join({"\\\\s\\sh", "", "u", "c"}, Style::windows), "\\\\s\\sh\\u\\c");
  EXPECT_EQ(Join({"a", "", "b/"}, Style::posix), "a/b");
  EXPECT_EQ(Join({"", ""}, Style::windows), "");
}

TEST(PathTest, Base) {
  const std::vector<Row> rows = {
      {"", ".", "."},
      {".", ".", "."},
      {"..", "..", ".."},
      {"a/..", "..", ".."},
      {"a/b/c", "c", "c"},
      {"a/b/", "b", "b"},
      {"/", "/", "\\"},
      {"///", "/", "\\"},
      {"\\", "\\", "\\"},
      {"C:", "C:", "\\"},
      {"C:\\", "C:\\", "\\"},
      {"C:/", "C:", "\\"},
      {"C:foo", "C:foo", "foo"},
      {"C:\\a\\b\\", "C:\\a\\b\\", "b"},
      {"D:\\Crashes\\C1\\", "D:\\Crashes\\C1\\", "C1"},
      {"D:/Crashes/C1//", "C1", "C1"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "\\"},
      {"\\\\srv\\share\\x\\", "\\\\srv\\share\\x\\", "x"},
      {"//srv/share/x/", "x", "x"},
      {"\\\\srv", "\\\\srv", "srv"},         // no share: "srv" is an element
      {"\\\\srv\\..", "\\\\srv\\..", ".."},  // ".." is no share
      {"\\\\srv\\..\\", "\\\\srv\\..\\", ".."},
      {"\\\\srv\\.", "\\\\srv\\.", "."},
      {"\\\\.\\..", "\\\\.\\..", ".."},
      {"\\\\?\\UNC\\srv\\..", "\\\\?\\UNC\\srv\\..", ".."},
      {"\\??\\C:", "\\??\\C:", "\\"},
      {"\\??\\C:\\", "\\??\\C:\\", "\\"},
      {"\\??\\C:\\x\\", "\\??\\C:\\x\\", "x"},
      {"\\??\\UNC\\srv\\share", "\\??\\UNC\\srv\\share", "\\"},
      {"/?\?/C:/", "C:", "C:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    EXPECT_EQ(Base(row.input, Style::posix), row.posix);
    EXPECT_EQ(Base(row.input, Style::windows), row.windows);
  }
}

TEST(PathTest, Split) {
  struct SplitRow {
    std::string input;
    SplitPath posix;
    SplitPath windows;
  };
  const std::vector<SplitRow> rows = {
      {"", {"", ""}, {"", ""}},
      {"c", {"", "c"}, {"", "c"}},
      {"a/b/c", {"a/b/", "c"}, {"a/b/", "c"}},
      {"/c", {"/", "c"}, {"/", "c"}},
      {"a/b/", {"a/b/", ""}, {"a/b/", ""}},
      {"C:x", {"", "C:x"}, {"C:", "x"}},
      {"C:\\x\\y", {"", "C:\\x\\y"}, {"C:\\x\\", "y"}},
      {"\\\\srv\\share", {"", "\\\\srv\\share"}, {"\\\\srv\\share", ""}},
      {"\\\\srv\\share\\x", {"", "\\\\srv\\share\\x"}, {"\\\\srv\\share\\", "x"}},
      {"D:\\Crashes\\C1\\*.dmp", {"", "D:\\Crashes\\C1\\*.dmp"}, {"D:\\Crashes\\C1\\", "*.dmp"}},
      {"\\\\srv\\..", {"", "\\\\srv\\.."}, {"\\\\srv\\", ".."}},
      {"\\??\\C:", {"", "\\??\\C:"}, {"\\??\\C:", ""}},
      {"\\??\\C:\\x", {"", "\\??\\C:\\x"}, {"\\??\\C:\\", "x"}},
      {"\\??\\x", {"", "\\??\\x"}, {"\\??\\x", ""}},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    const SplitPath posix = Split(row.input, Style::posix);
    EXPECT_EQ(posix.dir, row.posix.dir);
    EXPECT_EQ(posix.file, row.posix.file);
    const SplitPath windows = Split(row.input, Style::windows);
    EXPECT_EQ(windows.dir, row.windows.dir);
    EXPECT_EQ(windows.file, row.windows.file);
  }
}

TEST(PathTest, Dir) {
  const std::vector<Row> rows = {
      {"", ".", "."},
      {"c", ".", "."},
      {"a/b/c", "a/b", "a\\b"},
      {"a/b/", "a/b", "a\\b"},
      {"/c", "/", "\\"},
      {"/", "/", "\\"},
      {"C:x", ".", "C:."},
      {"C:\\x", ".", "C:\\"},
      {"\\\\srv\\share", ".", "\\\\srv\\share"},
      {"\\\\srv\\share\\x", ".", "\\\\srv\\share\\"},
      {"//srv/share/x", "/srv/share", "\\\\srv\\share\\"},
      {"D:\\Crashes\\C1\\Game.dmp", ".", "D:\\Crashes\\C1"},
      {"\\\\srv\\..\\x", ".", "\\"},
      {"\\\\srv\\..\\share\\x", ".", "\\share"},
      {"//srv/../share/x", "/share", "\\share"},
      {"\\\\.\\..\\C:\\x", ".", "\\C:"},
      {"\\??\\C:\\x", ".", "\\??\\C:\\"},
      {"\\??\\UNC\\srv\\share\\x", ".", "\\??\\UNC\\srv\\share\\"},
      {"\\x\\..\\??\\C:\\y", ".", "\\.\\??\\C:"},
      {"/?\?/C:/y", "/?\?/C:", "\\.\\??\\C:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    EXPECT_EQ(Dir(row.input, Style::posix), row.posix);
    EXPECT_EQ(Dir(row.input, Style::windows), row.windows);
  }
}

// A repository root whose server, share or device name is "." or ".." names no share: the
// destination is a rooted path on the current drive, never a share made of the user's name and
// the crash folder's.
TEST(PathTest, CrashDestinationUnderRootWithoutShare) {
  struct DestRow {
    std::string root;
    std::string dest;
  };
  const std::vector<DestRow> rows = {
      {"\\\\srv\\..", "\\jdoe\\C1"},
      {"\\\\srv\\..\\", "\\jdoe\\C1"},
      {"//srv/..", "\\jdoe\\C1"},
      {"\\\\srv\\.", "\\srv\\jdoe\\C1"},
      {"\\\\..\\..", "\\jdoe\\C1"},
      {"\\\\.\\..", "\\jdoe\\C1"},
      {"\\\\?\\..", "\\jdoe\\C1"},
      {"\\??\\..", "\\jdoe\\C1"},
      {"\\\\?\\UNC\\srv\\..", "\\?\\UNC\\jdoe\\C1"},
      {"\\\\?\\UNC\\srv", "\\?\\UNC\\srv\\jdoe\\C1"},
      {"\\??\\UNC\\srv\\", "\\.\\??\\UNC\\srv\\jdoe\\C1"},
      {"\\\\srv\\..\\share\\Repo", "\\share\\Repo\\jdoe\\C1"},
      // Roots that do name a share keep it.
      {"\\\\srv\\share\\..", "\\\\srv\\share\\jdoe\\C1"},
      {"\\??\\UNC\\srv\\share", "\\??\\UNC\\srv\\share\\jdoe\\C1"},
  };
  for (const DestRow& row : rows) {
    SCOPED_TRACE(Trace(row.root));
    const std::string dest = Join({row.root, "jdoe", "C1"}, Style::windows);
    EXPECT_EQ(dest, row.dest);
    EXPECT_EQ(VolumeName(dest, Style::windows), VolumeName(row.root, Style::windows));
    EXPECT_EQ(Clean(dest, Style::windows), dest);
  }
}

// The extended-length form: absolute paths cleaned and prefixed, device and NT forms as they
// are, nothing for the rest.
TEST(PathTest, ExtendedLengthForm) {
  struct FormRow {
    std::string input;
    std::optional<std::string> form;
  };
  const std::string long_name(200, 'n');
  const std::vector<FormRow> rows = {
      // Drive paths.
      {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:/", "\\\\?\\C:\\"},
      {"c:/a/./b//c/", "\\\\?\\c:\\a\\b\\c"},
      {"C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},
      {"C:\\Repo\\" + long_name + "\\" + long_name,
       "\\\\?\\C:\\Repo\\" + long_name + "\\" + long_name},
      // Names are kept as written: trailing dots and blanks, reserved device names, colons.
      {"C:\\a\\name. \\NUL\\b:c", "\\\\?\\C:\\a\\name. \\NUL\\b:c"},
      {"C:\\a\\...\\b", "\\\\?\\C:\\a\\...\\b"},
      // UNC paths.
      {"\\\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\srv\\share", "\\\\?\\UNC\\srv\\share"},
      {"\\\\srv\\share\\a\\..", "\\\\?\\UNC\\srv\\share\\"},
      {"\\\\srv\\share\\..\\..\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"//srv/share/a/", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\fileserver\\crashes\\CrashReportRepository\\jdoe\\C1",
       "\\\\?\\UNC\\fileserver\\crashes\\CrashReportRepository\\jdoe\\C1"},
      // Device and NT forms, as they are: the system takes "\\?\" literally, so nothing in it
      // may be cleaned away.
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"\\\\?\\C:\\a\\..\\b/c", "\\\\?\\C:\\a\\..\\b/c"},
      {"\\\\?\\UNC\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\.\\C:\\a", "\\\\.\\C:\\a"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"\\??\\C:\\a", "\\??\\C:\\a"},
      {"//?/C:/a", "//?/C:/a"},
      {"\\\\?\\UNC\\srv", "\\\\?\\UNC\\srv"},
      {"\\\\?\\..\\C:\\a", "\\\\?\\..\\C:\\a"},
      {"\\\\?\\", "\\\\?\\"},
      // Not absolute: relative, drive-relative, rooted on the current drive, no share.
      {"", std::nullopt},
      {"a", std::nullopt},
      {"a\\b", std::nullopt},
      {"..\\a", std::nullopt},
      {"C:", std::nullopt},
      {"C:a\\b", std::nullopt},
      {"\\a", std::nullopt},
      {"/a", std::nullopt},
      {"\\\\srv", std::nullopt},
      {"\\\\srv\\", std::nullopt},
      {"\\\\srv\\..\\share\\a", std::nullopt},
      {"/?\?/C:/a", std::nullopt},  // "??" is only a name here
      {"\\.\\??\\C:\\a", std::nullopt},
  };
  for (const FormRow& row : rows) {
    SCOPED_TRACE(Trace(row.input));
    EXPECT_EQ(ExtendedLengthForm(row.input), row.form);
    if (!row.form || *row.form == row.input) continue;
    // The form is final (it is its own form) and names the same last element.
    EXPECT_EQ(ExtendedLengthForm(*row.form), row.form);
    EXPECT_EQ(Base(*row.form, Style::windows),
              Base(Clean(row.input, Style::windows), Style::windows));
  }
}

}  // namespace
}  // namespace platform::path
