// The file system. Paths are UTF-8 in the host's form; errors name the operation and the path,
// and carry ErrorKind::not_exist for the system's file-not-found class.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::fs {

enum class FileType {
  regular,
  directory,
  symlink,  // symbolic links and, on Windows, junctions
  other,    // FIFOs, sockets, devices
};

// The type of a Windows reparse point, from its tag and the type that its attributes alone give
// (`plain`: regular or directory). Only symbolic links and junctions lead elsewhere; the sockets,
// FIFOs, devices and links of the Linux subsystem are special files that Windows cannot open or
// follow; every other tag (deduplicated, system-compressed, cloud placeholder files...) marks an
// ordinary file or folder whose content a file-system filter supplies. The reserved tag 0 is no
// real tag: it stands for one that could not be read (Wine gives it for the Unix symbolic links
// it marks as reparse points), and is taken for a link, so that it is never followed.
//   0xA000000C (symbolic link), 0xA0000003 (junction), 0  => symlink
//   0x80000023 (socket), 0xA000001D (Linux link)          => other
//   0x80000013 (deduplicated file), anything else         => plain
// Pure, so that it is tested on every host.
constexpr FileType ReparsePointType(std::uint32_t tag, FileType plain) {
  switch (tag) {
    case 0xA000000C:  // IO_REPARSE_TAG_SYMLINK
    case 0xA0000003:  // IO_REPARSE_TAG_MOUNT_POINT
    case 0:           // IO_REPARSE_TAG_RESERVED_ZERO: unknown
      return FileType::symlink;
    case 0x80000023:  // IO_REPARSE_TAG_AF_UNIX
    case 0x80000024:  // IO_REPARSE_TAG_LX_FIFO
    case 0x80000025:  // IO_REPARSE_TAG_LX_CHR
    case 0x80000026:  // IO_REPARSE_TAG_LX_BLK
    case 0xA000001D:  // IO_REPARSE_TAG_LX_SYMLINK
      return FileType::other;
    default:
      return plain;
  }
}

// The type of a Windows file from its attributes and, for a reparse point, its tag: what a
// listing shows (WIN32_FIND_DATA's attributes and dwReserved0), and what an opened handle shows
// (FILE_ATTRIBUTE_TAG_INFO). A folder, a device or else a file, as ReparsePointType then judges
// it when the attributes mark a reparse point; the tag counts for nothing otherwise.
//   0x10 (directory)                         => directory
//   0x20 (archive), 0x80 (normal)            => regular
//   0x40 (device)                            => other
//   0x410 (directory, reparse), 0xA0000003   => symlink (a junction)
//   0x410, 0 (a folder link as Wine opens it) => symlink
//   0x20 (archive), 0xA000000C (no reparse attribute, so no link) => regular
// Pure, so that it is tested on every host.
constexpr FileType AttributesType(std::uint32_t attributes, std::uint32_t reparse_tag) {
  constexpr std::uint32_t kDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
  constexpr std::uint32_t kDevice = 0x40;         // FILE_ATTRIBUTE_DEVICE
  constexpr std::uint32_t kReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
  const FileType plain = (attributes & kDirectory) != 0 ? FileType::directory
                         : (attributes & kDevice) != 0  ? FileType::other
                                                        : FileType::regular;
  if ((attributes & kReparsePoint) == 0) return plain;
  return ReparsePointType(reparse_tag, plain);
}

struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  // POSIX permission bits (0777 mask). On Windows: 0444 when read-only, else 0666, plus 0111
  // for folders.
  std::uint32_t mode = 0;
  // The last modification of the content.
  std::chrono::system_clock::time_point modified{};
};

// Follows links.
Result<FileInfo> Stat(const std::string& path);
// Does not follow links.
Result<FileInfo> Lstat(const std::string& path);

// Whether the system says for sure that no folder is at `path`: nothing is there, or something
// other than a folder (a link counts as what it leads to). A failure to look that proves nothing
// (permission denied, a share that is down, a server that does not answer) gives false.
//   POSIX: ENOENT or ENOTDIR; Windows: file or path not found (or a name no file may have), and
//   only while the path's volume (its drive, or its \\server\share) can be reached, so that a
//   network drive whose share is down is no proof
bool SurelyNoFolder(const std::string& path);

struct DirEntry {
  std::string name;
  FileInfo info;  // the entry's own status, links not followed
};
// The entries of a folder, without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Creates `path` and any missing parents with permission bits `mode`, and flushes each folder it
// makes in its parent (SyncDir of the parent, where it can), so that a power cut keeps it.
Result<void> MkdirAll(const std::string& path, std::uint32_t mode);

// Whether the folder `path` is private to the user running: on POSIX, an error when it belongs
// to another user ("<path> belongs to another user") or when group or others may write in it
// ("<path> is writable by group or others"). Links are followed. On Windows nothing is checked.
Result<void> CheckPrivateFolder(const std::string& path);

// Creates the one folder `path`, whose parent must exist, with permission bits `mode`. Anything
// already at `path` is ErrorKind::exists; a missing parent is ErrorKind::not_exist, so a folder
// that vanished under a copy is never made again by making its children.
Result<void> Mkdir(const std::string& path, std::uint32_t mode);

// Flushes the entries of the folder `path` (what was created, renamed or removed in it) to
// stable storage, so that a power cut keeps them. On Windows, whose renames are written through,
// it flushes where the system allows and never fails.
Result<void> SyncDir(const std::string& path);

// The bytes free to this user on the volume that holds `path` (a folder or a file there): on
// POSIX statvfs's f_bavail * f_frsize, on Windows GetDiskFreeSpaceEx's bytes free to the caller
// (quotas counted).
Result<std::uint64_t> FreeBytes(const std::string& path);

// Sets the permission bits (on Windows: the read-only attribute from the write bits).
Result<void> Chmod(const std::string& path, std::uint32_t mode);

// Renames `from` (a file, a link or a folder) to `to`, in one step, and never replaces anything:
// when `to` exists the result is ErrorKind::exists, "rename <from> <to>: destination already
// exists", and nothing changes. Both must be on the same volume.
Result<void> Rename(const std::string& from, const std::string& to);

// Renames the file `from` to `to` in one step, replacing a file at `to` if there is one; a
// reader sees the old file or the new one, never neither. Not for folders.
Result<void> RenameReplacing(const std::string& from, const std::string& to);

// Removes a file, a link (never what it points to) or an empty folder. A read-only file is
// removed too.
Result<void> Remove(const std::string& path);

// Removes `path` and, for a folder, everything in it; never follows a link, and a `path` that
// is not there is no error. It goes on past what it cannot remove; the error then names the
// first such path and how many others failed: "remove /x/a: permission denied (and 2 more)".
Result<void> RemoveAll(const std::string& path);

// Removes the folder `path` and everything in it, as RemoveAll does, but only a folder: a link,
// a file, a FIFO or anything else at `path` is left alone, "remove <path>: not a directory".
// A `path` that is not there is no error.
Result<void> RemoveFolder(const std::string& path);

// Sets the modification time of a file or a folder (links followed).
Result<void> SetModified(const std::string& path, std::chrono::system_clock::time_point when);

// The absolute form of `path`: a relative path (on Windows also a drive-relative or rooted one)
// is resolved against the working folder, and the result is cleaned lexically.
Result<std::string> Absolute(const std::string& path);

// The whole content; a read that fails midway returns the error, not the part.
Result<std::string> ReadFile(const std::string& path);

// An exclusive lock on a file, held until Release, the destructor, or the end of the process,
// however it ends: the system releases it, so a lock that can be taken marks work whose owner
// has ended. Two opens of one file conflict even within one process. The locked file may still
// be read, renamed and removed by anyone; the lock follows the file through a rename.
class FileLock {
 public:
  enum class Create { no, if_missing };
  // Opens `path` (creating it with permission bits 0600 when `create` says so) and locks it
  // without waiting. ErrorKind::busy when someone holds the lock; ErrorKind::unsupported when the
  // file system cannot lock; ErrorKind::not_exist when the file is missing and not created. Only
  // a regular file is locked, never what a link leads to: anything else at `path` (a link, a
  // folder, a FIFO, never waited on) is an error of ErrorKind::other, such as "lock <path>: not
  // a regular file".
  static Result<FileLock> TryLock(const std::string& path, Create create);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != -1; }
  // True when `path` names the very file this lock holds now: a file opened, then replaced
  // under its name before it was locked, is not held by this lock. On Windows: whether the lock
  // is held at all (see fs_win.cpp).
  bool Holds(const std::string& path) const;
  // Unlocks and closes; nothing when not held.
  void Release();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
};

// An open file. Closing is explicit so that its error can be seen; the destructor closes
// silently what is still open.
class File {
 public:
  enum class Mode {
    read,               // existing file, read only
    create_read_write,  // create or truncate, read and write, with the given permission bits
  };
  static Result<File> Open(const std::string& path, Mode mode, std::uint32_t perm = 0666);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `size` bytes; 0 at the end of the file.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Writes all `data`.
  Result<void> Write(std::string_view data);
  // Copies everything from `src`'s current position to this file's, in large blocks or in the
  // kernel where the platform can.
  Result<void> CopyFrom(File& src);
  // Flushes to stable storage.
  Result<void> Sync();
  // Flushes a file that a copy made, now where files can only be flushed one by one (Windows),
  // or defers it to the copy's Dir::SyncAll, which flushes every file at once (Linux).
  Result<void> SyncOrDefer();
  Result<FileInfo> Stat();
  Result<void> Chmod(std::uint32_t mode);
  Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  friend class Dir;
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  std::string path_;
};

// A folder held open, whose entries are listed, opened and made through it: once it is open, a
// link or anything else put in the place of one of its folders, or of itself, is never gone
// through. On POSIX it holds the folder's descriptor and reaches its entries with the *at calls.
// On Windows it holds a handle that lets no one rename or remove the folder, so that the path
// it was reached by keeps naming it; its entries are opened by that path, each as itself, never
// what a link leads to (FILE_FLAG_OPEN_REPARSE_POINT), and judged by the opened handle's
// attributes and reparse tag (AttributesType).
// Errors name the operation and the entry's path: the folder's path as given, then the name.
class Dir {
 public:
  // Whether a link at the path itself is followed; below it, links are never followed.
  enum class Follow { yes, no };

  // Opens the folder at `path`. Not a folder: "open <path>: not a directory" (a link, too,
  // with Follow::no).
  static Result<Dir> Open(const std::string& path, Follow follow);

  // An entry as the listing shows it. The type may have changed by the time it is opened.
  struct Listed {
    std::string name;
    FileType type;
  };
  // The entries, without "." and "..", sorted by name in byte order.
  Result<std::vector<Listed>> List() const;

  // Opens the entry `name`, a folder, without following a link and without waiting. Nothing
  // when it is no folder now: a link, a file, a FIFO, anything put in its place since it was
  // listed.
  Result<std::optional<Dir>> OpenFolder(const std::string& name) const;
  // Opens the entry `name`, a regular file, for reading, without following a link and without
  // waiting (a FIFO put in its place is never waited on). Nothing when it is no regular file now.
  Result<std::optional<File>> OpenFile(const std::string& name) const;

  // Makes the folder `name` in this one with permission bits `mode`, and opens it. Anything at
  // the name already is ErrorKind::exists; a folder that was removed since it was opened takes
  // nothing new (ErrorKind::not_exist).
  Result<Dir> MakeFolder(const std::string& name, std::uint32_t mode) const;
  // Creates the new file `name` for reading and writing, with permission bits `perm` (on
  // Windows: read-only without write bits, as File::Open). Anything at the name already, a link
  // included, is ErrorKind::exists and is left alone.
  Result<File> MakeFile(const std::string& name, std::uint32_t perm) const;

  // The folder's own status.
  Result<FileInfo> Stat() const;
  // Flushes the folder's entries to stable storage, as SyncDir does.
  Result<void> Sync() const;
  // Flushes a folder that a copy made, now, or defers it to the copy's SyncAll, as
  // File::SyncOrDefer does.
  Result<void> SyncOrDefer() const;
  // Flushes what SyncOrDefer deferred: on Linux everything written on the folder's file system,
  // its folders included, in one pass (syncfs); elsewhere the folder itself, as Sync does.
  Result<void> SyncAll() const;

  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  const std::string& path() const { return path_; }

 private:
  Dir(std::intptr_t handle, std::string path, std::string reached)
      : handle_(handle), path_(std::move(path)), reached_(std::move(reached)) {}
  // The path of the entry `name`, as errors show it.
  std::string PathOf(const std::string& name) const;
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE on Windows
  std::string path_;           // as the caller gave it, for errors
  // Where the system reaches the folder, on Windows, whose entries are opened by path: the
  // folder's own final path, links on the way resolved once when it was opened.
  std::string reached_;
};

}  // namespace platform::fs
