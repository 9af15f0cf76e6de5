// The file system on Windows, against the real disk in a temporary folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "platform/fs/fs.h"
#include "temp_dir_win.h"

namespace platform::fs {
namespace {

using wintest::SystemMessage;
using wintest::TempDir;

// A loopback address with a share that does not exist: no name lookup, no traffic off the host.
constexpr char kMissingShare[] = "\\\\127.0.0.1\\crashreport-no-such-share";

class FsWinTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FsWinTest, ErrorsCarryTheSystemsMessageAndKind) {
  ASSERT_TRUE(wintest::WriteFile(dir_ / "file", "x"));
  const std::string missing = dir_ / "missing";
  const std::string missing_parent = dir_ / "no\\such";
  const std::string not_found = ": " + SystemMessage(ERROR_FILE_NOT_FOUND);
  const std::string path_not_found = ": " + SystemMessage(ERROR_PATH_NOT_FOUND);
  struct Case {
    std::string what;
    Result<void> err;
    std::string want_text;
    ErrorKind want_kind;
  };
  const Case cases[] = {
      {"Stat", Stat(missing).error(), "stat " + missing + not_found, ErrorKind::not_exist},
      {"Lstat", Lstat(missing).error(), "lstat " + missing + not_found, ErrorKind::not_exist},
      {"Stat, folder missing", Stat(missing_parent).error(),
       "stat " + missing_parent + path_not_found, ErrorKind::not_exist},
      {"ReadDir", ReadDir(missing).error(), "open " + missing + not_found, ErrorKind::not_exist},
      {"ReadDir of a file", ReadDir(dir_ / "file").error(),
       "open " + (dir_ / "file") + ": " + SystemMessage(ERROR_DIRECTORY), ErrorKind::other},
      {"ReadFile", ReadFile(missing).error(), "open " + missing + not_found, ErrorKind::not_exist},
      // Access denied is the kind a person may change (permissions, a write-protected share),
      // whatever the system meant by it here.
      {"ReadFile of a folder", ReadFile(dir_.path()).error(),
       "open " + dir_.path() + ": " + SystemMessage(ERROR_ACCESS_DENIED), ErrorKind::denied},
      {"create in a missing folder",
       File::Open(missing_parent, File::Mode::create_read_write).error(),
       "open " + missing_parent + path_not_found, ErrorKind::not_exist},
      {"Chmod", Chmod(missing, 0644), "chmod " + missing + not_found, ErrorKind::not_exist},
      {"MkdirAll onto a file", MkdirAll(dir_ / "file", 0755),
       "mkdir " + (dir_ / "file") + ": " + SystemMessage(ERROR_ALREADY_EXISTS), ErrorKind::other},
      {"Rename from nothing", Rename(missing, dir_ / "x"),
       "rename " + missing + " " + (dir_ / "x") + not_found, ErrorKind::not_exist},
      {"RenameReplacing from nothing", RenameReplacing(missing, dir_ / "x"),
       "rename " + missing + " " + (dir_ / "x") + not_found, ErrorKind::not_exist},
      {"Remove", Remove(missing), "remove " + missing + not_found, ErrorKind::not_exist},
      {"Remove a full folder", Remove(dir_.path()),
       "remove " + dir_.path() + ": " + SystemMessage(ERROR_DIR_NOT_EMPTY), ErrorKind::other},
      {"SetModified", SetModified(missing, std::chrono::system_clock::now()),
       "chtimes " + missing + not_found, ErrorKind::not_exist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.err.ok());
    EXPECT_EQ(c.err.error().text, c.want_text);
    EXPECT_EQ(c.err.error().kind, c.want_kind);
  }
  // The message is the system's sentence, without the line break FormatMessage adds.
  EXPECT_EQ(Stat(missing).error().text.back(), '.');
}

// The "does not exist" class is the system's file-not-found, path-not-found and bad-network-path
// errors (and a share the server lacks). What the system answers for a share that is not there
// differs: Windows says the path or the share is not found, Wine that the device type is wrong.
TEST_F(FsWinTest, MissingShareIsReportedAsTheSystemSaysIt) {
  const std::string path = std::string(kMissingShare) + "\\user\\C1";
  ASSERT_EQ(::GetFileAttributesW(wintest::Widen(path).c_str()), INVALID_FILE_ATTRIBUTES);
  const DWORD code = ::GetLastError();
  Result<FileInfo> info = Stat(path);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text, "stat " + path + ": " + SystemMessage(code));
  // Whatever the system calls it (Wine: "bad device type"), a share that is not there may be
  // back later: a filing that meets it is kept.
  EXPECT_NE(info.error().kind, ErrorKind::other) << code;
  // The share itself is never "created": the first folder tried is the one below it.
  Result<void> err = MkdirAll(path, 0755);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().text.rfind("mkdir " + std::string(kMissingShare) + "\\user: ", 0), 0u)
      << err.error().text;
}

// Names outside the ANSI code page go through UTF-16 at every call.
TEST_F(FsWinTest, NamesOutsideTheAnsiCodePage) {
  const std::string folder =
      dir_ / "\xe6\x97\xa5\xe6\x9c\xac \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1";
  const std::vector<std::string> names = {
      "\xd0\x9a\xd1\x80\xd0\xb0\xd1\x88.log",  // Cyrillic
      "\xf0\x9f\x98\x80.dmp",                  // outside the BMP: a surrogate pair in UTF-16
      "\xe2\x82\xac uro",                      // euro sign
  };
  ASSERT_TRUE(MkdirAll(folder + "\\sub \xc3\xbc", 0755).ok());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Result<File> file = File::Open(folder + "\\" + name, File::Mode::create_read_write);
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file->Write(name).ok());
    ASSERT_TRUE(file->Close().ok());
    // Seen by the system under that very name.
    EXPECT_EQ(wintest::ReadFile(folder + "\\" + name), name);
    Result<std::string> content = ReadFile(folder + "\\" + name);
    ASSERT_TRUE(content.ok()) << content.error().text;
    EXPECT_EQ(*content, name);
  }
  Result<std::vector<DirEntry>> entries = ReadDir(folder);
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  std::vector<std::string> got;
  for (const DirEntry& e : *entries) got.push_back(e.name);
  // Byte order of the UTF-8 names: "sub" (ASCII) first, then by lead byte.
  const std::vector<std::string> want = {"sub \xc3\xbc", names[0], names[2], names[1]};
  EXPECT_EQ(got, want);
  Result<FileInfo> sub = Stat(folder + "\\sub \xc3\xbc");
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  EXPECT_EQ(sub->type, FileType::directory);
}

// A folder held open cannot be renamed or removed meanwhile, so that the path by which its
// entries are opened keeps leading to it; once let go, it can. Its entries are made and opened by
// that path, under names outside the ANSI code page and through paths longer than 260
// characters, and errors name the entry as the folder's path and its name.
TEST_F(FsWinTest, AnOpenFolderStaysWhereItIsAndReachesItsEntries) {
  const std::string folder = dir_ / ("Crash \xce\xa9\\" + testutil::LongFolderNames('d', 2, '\\'));
  ASSERT_TRUE(MkdirAll(folder, 0755).ok());
  ASSERT_GT(folder.size(), 100u);
  Result<Dir> dir = Dir::Open(folder, Dir::Follow::no);
  ASSERT_TRUE(dir.ok()) << dir.error().text;
  const std::wstring wide = L"\\\\?\\" + wintest::Widen(folder);
  const std::wstring moved = L"\\\\?\\" + wintest::Widen(dir_ / "moved");
  EXPECT_FALSE(::MoveFileExW(wide.c_str(), moved.c_str(), 0));
  EXPECT_FALSE(::RemoveDirectoryW(wide.c_str()));

  std::string deep;
  Result<Dir> at = Dir::Open(folder, Dir::Follow::no);
  ASSERT_TRUE(at.ok());
  for (int i = 0; i < 8; ++i) {
    const std::string name = testutil::LongFolderNames(static_cast<char>('e' + i), 1, '\\');
    Result<Dir> made = at->MakeFolder(name, 0755);
    ASSERT_TRUE(made.ok()) << made.error().text;
    deep += "\\" + name;
    at = std::move(made);
  }
  EXPECT_GT((folder + deep).size(), 300u);
  const std::string name = "\xf0\x9f\x98\x80 \xd0\x9a.log";
  Result<File> file = at->MakeFile(name, 0644);
  ASSERT_TRUE(file.ok()) << file.error().text;
  EXPECT_EQ(file->path(), folder + deep + "\\" + name);
  ASSERT_TRUE(file->Write("deep").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_TRUE(at->Sync().ok());
  Result<std::optional<File>> opened = at->OpenFile(name);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  ASSERT_TRUE(opened->has_value());
  char buffer[8];
  Result<std::size_t> n = (*opened)->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "deep");
  Result<File> again = at->MakeFile(name, 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::exists);
  EXPECT_EQ(again.error().text,
            "open " + folder + deep + "\\" + name + ": " + SystemMessage(ERROR_FILE_EXISTS));
  Result<std::optional<File>> missing = at->OpenFile("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_exist) << missing.error().text;

  dir = Error{"let go"};
  at = Error{"let go"};
  opened->reset();
  EXPECT_TRUE(::MoveFileExW(wide.c_str(), moved.c_str(), 0)) << SystemMessage(::GetLastError());
}

TEST_F(FsWinTest, ReadDirSortsByBytesAndGivesEachEntrysOwnStatus) {
  const std::vector<std::string> names = {"b", "a.dmp", "_", "Z", "\xc3\xa9", "1", "A"};
  for (const std::string& name : names) ASSERT_TRUE(wintest::WriteFile(dir_ / name, name));
  ASSERT_TRUE(wintest::MakeDir(dir_ / "sub"));
  Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok()) << entries.error().text;
  std::vector<std::string> got;
  for (const DirEntry& e : *entries) {
    got.push_back(e.name);
    SCOPED_TRACE(e.name);
    if (e.name == "sub") {
      EXPECT_EQ(e.info.type, FileType::directory);
    } else {
      EXPECT_EQ(e.info.type, FileType::regular);
      EXPECT_EQ(e.info.size, e.name.size());
    }
  }
  const std::vector<std::string> want = {"1", "A", "Z", "_", "a.dmp", "b", "sub", "\xc3\xa9"};
  EXPECT_EQ(got, want);
  // A drive's root lists too (it has no "." entry).
  char drive[] = {dir_.path()[0], ':', '\\', '\0'};
  EXPECT_TRUE(ReadDir(drive).ok());
}

// The read-only attribute is the write bits, both ways.
TEST_F(FsWinTest, ReadOnlyAttributeIsTheWriteBits) {
  const std::string file = dir_ / "file";
  ASSERT_TRUE(wintest::WriteFile(file, "12345"));
  EXPECT_EQ(Stat(file)->mode, 0666u);
  EXPECT_EQ(Stat(file)->size, 5u);
  EXPECT_EQ(Stat(dir_.path())->mode, 0777u);

  struct Row {
    std::uint32_t mode;
    bool read_only;
    std::uint32_t reads_back;
  } rows[] = {{0444, true, 0444}, {0600, false, 0666}, {0555, true, 0444}, {0644, false, 0666}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ASSERT_TRUE(Chmod(file, row.mode).ok());
    EXPECT_EQ((wintest::Attributes(file) & FILE_ATTRIBUTE_READONLY) != 0, row.read_only);
    EXPECT_EQ(Stat(file)->mode, row.reads_back);
  }
  ASSERT_TRUE(wintest::SetReadOnly(file, true));
  EXPECT_EQ(Lstat(file)->mode, 0444u);
  // Wine keeps no read-only attribute on folders; Windows does.
  ASSERT_TRUE(wintest::SetReadOnly(dir_.path(), true));
  if (wintest::Attributes(dir_.path()) & FILE_ATTRIBUTE_READONLY) {
    EXPECT_EQ(Stat(dir_.path())->mode, 0555u);
  }
  ASSERT_TRUE(wintest::SetReadOnly(dir_.path(), false));
  EXPECT_EQ(Stat(dir_.path())->mode, 0777u);
}

TEST_F(FsWinTest, CreateWithoutWriteBitsGivesAReadOnlyFileThatTheHandleMayStillWrite) {
  const std::string path = dir_ / "new";
  {
    Result<File> file = File::Open(path, File::Mode::create_read_write, 0444);
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file->Write("content").ok());
    ASSERT_TRUE(file->Sync().ok());
    EXPECT_EQ(file->Stat()->mode, 0444u);
    EXPECT_EQ(file->Stat()->size, 7u);
    ASSERT_TRUE(file->Close().ok());
  }
  EXPECT_TRUE(wintest::Attributes(path) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(wintest::ReadFile(path), "content");
  // Truncating a read-only file is refused (Wine run by root lets the owner of every file do it).
  {
    Result<File> again = File::Open(path, File::Mode::create_read_write);
    if (!again.ok()) {
      EXPECT_EQ(again.error().text, "open " + path + ": " + SystemMessage(ERROR_ACCESS_DENIED));
    }
  }

  ASSERT_TRUE(wintest::SetReadOnly(path, false));
  Result<File> file = File::Open(path, File::Mode::create_read_write);
  ASSERT_TRUE(file.ok()) << file.error().text;
  ASSERT_TRUE(file->Write("short").ok());
  ASSERT_TRUE(file->Chmod(0444).ok());
  EXPECT_EQ(file->Stat()->mode, 0444u);
  ASSERT_TRUE(file->Chmod(0666).ok());
  EXPECT_EQ(file->Stat()->mode, 0666u);
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(wintest::ReadFile(path), "short");

  Result<File> reader = File::Open(path, File::Mode::read);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  char buffer[16];
  EXPECT_EQ(*reader->Read(buffer, sizeof buffer), 5u);
  EXPECT_EQ(*reader->Read(buffer, sizeof buffer), 0u);
  Result<void> write_err = reader->Write("x");
  ASSERT_FALSE(write_err.ok());
  EXPECT_EQ(write_err.error().text, "write " + path + ": " + SystemMessage(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(reader->Close().ok());
  Result<void> closed = reader->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text, "close " + path + ": file already closed");
}

TEST_F(FsWinTest, CopyFromCopiesFromTheCurrentPosition) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
  }
  ASSERT_TRUE(wintest::WriteFile(dir_ / "src", content));
  Result<File> src = File::Open(dir_ / "src", File::Mode::read);
  Result<File> dst = File::Open(dir_ / "dst", File::Mode::create_read_write);
  ASSERT_TRUE(src.ok() && dst.ok());
  char head[4];
  ASSERT_EQ(*src->Read(head, 4), 4u);
  ASSERT_TRUE(dst->Write("HEAD").ok());
  Result<void> err = dst->CopyFrom(*src);
  ASSERT_TRUE(err.ok()) << err.error().text;
  ASSERT_TRUE(dst->Close().ok());
  EXPECT_TRUE(wintest::ReadFile(dir_ / "dst") == "HEAD" + content.substr(4));
}

TEST_F(FsWinTest, MkdirAllAcceptsBothSeparatorsAndStopsAtTheVolume) {
  const std::string deep = dir_.path() + "/a/b\\c/";
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  for (const std::string& path : {dir_ / "a", dir_ / "a\\b", dir_ / "a\\b\\c"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(wintest::Attributes(path) & FILE_ATTRIBUTE_DIRECTORY);
  }
  EXPECT_TRUE(MkdirAll(dir_ / "a\\b\\c", 0700).ok());
  // The drive's root exists and is left alone.
  EXPECT_TRUE(MkdirAll(dir_.path().substr(0, 3), 0755).ok());
  // Device paths keep their prefix.
  ASSERT_TRUE(MkdirAll("\\\\?\\" + (dir_ / "d\\e"), 0755).ok());
  EXPECT_TRUE(wintest::Attributes(dir_ / "d\\e") & FILE_ATTRIBUTE_DIRECTORY);
}

// Junctions and symbolic links are reparse points: links that are never folders.
TEST_F(FsWinTest, JunctionIsALinkNotAFolder) {
  ASSERT_TRUE(wintest::MakeDir(dir_ / "target"));
  if (!wintest::MakeJunction(dir_ / "junction", dir_ / "target")) {
    GTEST_SKIP() << "this system cannot make junctions (Wine refuses reparse points)";
  }
  EXPECT_EQ(Lstat(dir_ / "junction")->type, FileType::symlink);
  EXPECT_EQ(Stat(dir_ / "junction")->type, FileType::directory);
  Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "junction");
  EXPECT_EQ((*entries)[0].info.type, FileType::symlink);
  // Removing it takes the junction away, never what is behind it.
  ASSERT_TRUE(wintest::WriteFile(dir_ / "target\\keep", "kept"));
  ASSERT_TRUE(RemoveAll(dir_ / "junction").ok());
  EXPECT_FALSE(wintest::Exists(dir_ / "junction"));
  EXPECT_EQ(wintest::ReadFile(dir_ / "target\\keep"), "kept");
}

// A file open without delete sharing cannot be removed: RemoveAll goes on with the rest and
// reports the first failure and how many more.
TEST_F(FsWinTest, RemoveAllReportsWhatItCouldNotRemove) {
  const std::string tree = dir_ / "tree";
  ASSERT_TRUE(MkdirAll(tree + "\\sub", 0755).ok());
  ASSERT_TRUE(wintest::WriteFile(tree + "\\held", "x"));
  ASSERT_TRUE(wintest::WriteFile(tree + "\\sub\\free", "y"));
  HANDLE held = ::CreateFileW(wintest::Widen(tree + "\\held").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Result<void> removed = RemoveAll(tree);
  ::CloseHandle(held);
  ASSERT_FALSE(removed.ok());
  // The held file, then the folder that still holds it.
  EXPECT_EQ(removed.error().text, "remove " + tree + "\\held: " +
                                      SystemMessage(ERROR_SHARING_VIOLATION) + " (and 1 more)");
  Result<std::vector<DirEntry>> left = ReadDir(tree);
  ASSERT_TRUE(left.ok()) << left.error().text;
  EXPECT_EQ(left->size(), 1u);
  EXPECT_FALSE(wintest::Exists(tree + "\\sub"));
  EXPECT_TRUE(RemoveAll(tree).ok());
  EXPECT_FALSE(wintest::Exists(tree));
}

// The type that the listing of `dir` gives its entry `name`; a failure when there is none.
FileType ListedType(const std::string& dir, const std::string& name) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) {
    ADD_FAILURE() << entries.error().text;
    return FileType::other;
  }
  for (const DirEntry& entry : *entries) {
    if (entry.name == name) return entry.info.type;
  }
  ADD_FAILURE() << name << " is not listed in " << dir;
  return FileType::other;
}

// A symbolic link to a file is a link when it is not followed, and the file when it is.
TEST_F(FsWinTest, SymbolicLinkIsALink) {
  ASSERT_TRUE(wintest::WriteFile(dir_ / "target.txt", "report"));
  const std::string link = dir_ / "link.txt";
  // Without the privilege to make links, the flag lets developer mode make them.
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(wintest::Widen(link).c_str(),
                             wintest::Widen(dir_ / "target.txt").c_str(), kAllowUnprivileged)) {
    GTEST_SKIP() << "this system cannot make symbolic links: " << SystemMessage(::GetLastError());
  }
  if (!wintest::Exists(link)) {
    GTEST_SKIP() << "this system cannot make symbolic links: CreateSymbolicLinkW reports success "
                    "but makes nothing (Wine 8 implements it as a stub)";
  }
  Result<FileInfo> unfollowed = Lstat(link);
  ASSERT_TRUE(unfollowed.ok()) << unfollowed.error().text;
  EXPECT_EQ(unfollowed->type, FileType::symlink);
  Result<FileInfo> followed = Stat(link);
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  EXPECT_EQ(followed->type, FileType::regular);
  EXPECT_EQ(followed->size, 6u);
  EXPECT_EQ(ListedType(dir_.path(), "link.txt"), FileType::symlink);
}

// A reparse point of another kind than a link (here a third party's tag, which anyone who may
// write the file can set) marks an ordinary file: listed and examined as one.
TEST_F(FsWinTest, OtherReparsePointsAreNotLinks) {
  const std::string file = dir_ / "Diagnostics.txt";
  ASSERT_TRUE(wintest::WriteFile(file, "report"));
  HANDLE handle = ::CreateFileW(wintest::Widen(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // REPARSE_GUID_DATA_BUFFER: tag, data length, reserved, the owner's GUID, then the data.
  constexpr DWORD kTag = 0x00001234;
  unsigned char buffer[8 + 16 + 4] = {};
  std::memcpy(buffer, &kTag, 4);
  buffer[4] = 4;     // ReparseDataLength
  buffer[8] = 0x5a;  // an invented GUID
  std::memcpy(buffer + 24, "data", 4);
  DWORD returned = 0;
  const bool set = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer, sizeof buffer,
                                     nullptr, 0, &returned, nullptr) != 0;
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (!set) {
    GTEST_SKIP() << "this system cannot make reparse points: FSCTL_SET_REPARSE_POINT fails with "
                 << SystemMessage(code) << " (Wine 8 supports none)";
  }
  ASSERT_TRUE(wintest::Attributes(file) & FILE_ATTRIBUTE_REPARSE_POINT);
  Result<FileInfo> info = Lstat(file);
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 6u);
  EXPECT_EQ(ListedType(dir_.path(), "Diagnostics.txt"), FileType::regular);
}

}  // namespace
}  // namespace platform::fs
