// The file system on Windows. Paths arrive as UTF-8 and go to the wide ("W") functions as
// UTF-16 in extended-length form (long_path_win.h), so names outside the ANSI code page and
// paths over 260 characters work. Every error names the operation and the path as the caller
// gave it, with the system's own message: "open C:\x\y: The system cannot find the file
// specified."
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/fs_failures.h"
#include "platform/fs/long_path_win.h"
#include "platform/handle_win.h"
#include "platform/path.h"
#include "platform/utf16_win.h"

namespace platform::fs {
namespace {

// Large enough that a copy costs a few system calls per megabyte.
constexpr DWORD kCopyBlockSize = 1 << 20;

bool IsNotExist(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:  // a share that the server does not have
      return true;
    default:
      return false;
  }
}

// Not in every SDK's headers.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED

// Failures of the disk, the network or the server that a later try may not meet.
bool IsUnavailable(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_NOT_READY:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NETNAME_DELETED:
    case ERROR_NETWORK_BUSY:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_NO_NETWORK:
    case ERROR_BAD_NET_RESP:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_REM_NOT_LIST:
    case ERROR_NET_WRITE_FAULT:
    case ERROR_SEM_TIMEOUT:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_CONNECTION_REFUSED:
    case ERROR_VC_DISCONNECTED:
    case ERROR_BAD_DEV_TYPE:       // what Wine answers for a share of a server it cannot reach
    case ERROR_SHARING_VIOLATION:  // another program has the file open for now
    case ERROR_LOCK_VIOLATION:
      return true;
    default:
      return false;
  }
}

// The system refuses this user the change: no permission, or a write-protected volume.
bool IsDenied(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ||
         code == ERROR_NETWORK_ACCESS_DENIED;
}

Error MakeError(std::string_view op, const std::string& path, DWORD code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(win::ErrorText(code));
  const ErrorKind kind = IsNotExist(code)      ? ErrorKind::not_exist
                         : IsUnavailable(code) ? ErrorKind::unavailable
                         : IsDenied(code)      ? ErrorKind::denied
                                               : ErrorKind::other;
  return Error{std::move(text), kind};
}

Error LastError(std::string_view op, const std::string& path) {
  return MakeError(op, path, ::GetLastError());
}

static_assert(ReparsePointType(IO_REPARSE_TAG_SYMLINK, FileType::regular) == FileType::symlink);
static_assert(ReparsePointType(IO_REPARSE_TAG_MOUNT_POINT, FileType::directory) ==
              FileType::symlink);
static_assert(ReparsePointType(IO_REPARSE_TAG_AF_UNIX, FileType::regular) == FileType::other);
static_assert(ReparsePointType(IO_REPARSE_TAG_DEDUP, FileType::regular) == FileType::regular);
static_assert(ReparsePointType(IO_REPARSE_TAG_RESERVED_ZERO, FileType::directory) ==
              FileType::symlink);

// `reparse_tag` counts only when the attributes mark a reparse point: a symbolic link or a
// junction is a link, never followed by a listing and never taken for a folder; a deduplicated
// or cloud file is a file like any other.
static_assert(AttributesType(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
                             IO_REPARSE_TAG_MOUNT_POINT) == FileType::symlink);
static_assert(AttributesType(FILE_ATTRIBUTE_DEVICE, 0) == FileType::other);
static_assert(AttributesType(FILE_ATTRIBUTE_NORMAL, IO_REPARSE_TAG_SYMLINK) == FileType::regular);

FileInfo ToFileInfo(DWORD attributes, DWORD reparse_tag, DWORD size_high, DWORD size_low) {
  FileInfo info;
  info.type = AttributesType(attributes, reparse_tag);
  info.size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  info.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.mode |= 0111;
  return info;
}

// The reparse tag of the file open as `handle`; the reserved tag 0, taken for a link, when it
// cannot be read.
DWORD ReparseTag(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return IO_REPARSE_TAG_RESERVED_ZERO;
  }
  return tag.ReparseTag;
}

FileInfo ToFileInfo(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& data) {
  const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ReparseTag(handle) : 0;
  FileInfo info = ToFileInfo(data.dwFileAttributes, tag, data.nFileSizeHigh, data.nFileSizeLow);
  // Devices (NUL, consoles) and pipes are not files on a disk.
  if (info.type == FileType::regular && ::GetFileType(handle) != FILE_TYPE_DISK) {
    info.type = FileType::other;
  }
  return info;
}

// Owns a search handle from FindFirstFileW, which FindClose ends.
struct FindCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::FindClose(handle);
  }
};
using ScopedFind = std::unique_ptr<void, FindCloser>;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The pattern that lists every entry of `path`: "C:\x" => "C:\x\*", "C:\" => "C:\*", "C:" => "C:*".
std::wstring ListPattern(const std::string& path) {
  std::string pattern = path;
  if (!pattern.empty() && !IsSeparator(pattern.back()) && pattern.back() != ':') {
    pattern.push_back('\\');
  }
  pattern.push_back('*');
  return win::SystemPath(pattern);
}

// Calls `visit(const WIN32_FIND_DATAW&)` for each entry of the folder at `path` but "." and
// "..", in the system's order; `shown` names the folder in errors. A drive's root has no "."
// entry, so an empty one has no entry at all.
template <typename Visit>
Result<void> ForEachFound(const std::string& path, const std::string& shown, Visit visit) {
  WIN32_FIND_DATAW found{};
  ScopedFind find(::FindFirstFileExW(ListPattern(path).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return LastError("open", shown);
  }
  for (;;) {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") visit(found);
    if (!::FindNextFileW(find.get(), &found)) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return {};
      return LastError("readdirent", shown);
    }
  }
}

// Reads the attributes without following a link.
bool GetAttributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  return ::GetFileAttributesExW(win::SystemPath(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

// The tag of the reparse point at `path` itself, not of what it leads to; 0 when it cannot be
// read.
DWORD ReparseTagAt(const std::string& path) {
  win::ScopedHandle handle(::CreateFileW(
      win::SystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return IO_REPARSE_TAG_RESERVED_ZERO;
  return ReparseTag(handle.get());
}

// The attributes and reparse tag of the file open as `handle`, as itself.
Result<FILE_ATTRIBUTE_TAG_INFO> TagInfo(HANDLE handle, const std::string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return LastError("stat", path);
  }
  return tag;
}

// What the file open as `handle`, with `tag` its attributes and reparse tag, is: a disk file only
// if the system says so (not a pipe or a device).
FileType HandleType(HANDLE handle, const FILE_ATTRIBUTE_TAG_INFO& tag) {
  const FileType type = AttributesType(tag.FileAttributes, tag.ReparseTag);
  if (type == FileType::regular && ::GetFileType(handle) != FILE_TYPE_DISK) return FileType::other;
  return type;
}

// FILETIME counts 100 ns steps from 1601-01-01 UTC; the system clock counts from 1970-01-01.
constexpr std::int64_t kFileTimeTo1970 = 116444736000000000;
using FileTimeTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

std::chrono::system_clock::time_point FromFileTime(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime) -
      kFileTimeTo1970;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(FileTimeTicks(ticks)));
}

FILETIME ToFileTime(std::chrono::system_clock::time_point when) {
  const std::int64_t ticks =
      std::chrono::floor<FileTimeTicks>(when.time_since_epoch()).count() + kFileTimeTo1970;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return time;
}

bool IsExists(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

Error RenameError(const std::string& from, const std::string& to, DWORD code) {
  if (IsExists(code)) {
    return Error{"rename " + from + " " + to + ": destination already exists", ErrorKind::exists};
  }
  return MakeError("rename", from + " " + to, code);
}

// Removes a file or an empty folder with the given attributes; a link or a junction is removed
// itself. The read-only attribute, which would refuse the removal, is cleared first.
DWORD RemoveWithAttributes(const std::wstring& wide, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(wide.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable);
  }
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(wide.c_str())
                                                               : ::DeleteFileW(wide.c_str());
  if (removed) return 0;
  const DWORD code = ::GetLastError();
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(wide.c_str(), attributes);
  return code;
}

void RemoveTree(const std::string& path, DWORD attributes, Failures& failures) {
  // A reparse point (link, junction) is removed itself; only a real folder is entered.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found{};
    ScopedFind find(::FindFirstFileExW(ListPattern(path).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0));
    if (find.get() == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) failures.Add(MakeError("open", path, code));
    } else {
      std::vector<std::pair<std::string, DWORD>> children;
      for (;;) {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
          children.emplace_back(path + "\\" + win::Narrow(name), found.dwFileAttributes);
        }
        if (!::FindNextFileW(find.get(), &found)) {
          const DWORD code = ::GetLastError();
          if (code != ERROR_NO_MORE_FILES) failures.Add(MakeError("readdirent", path, code));
          break;
        }
      }
      find.reset();
      for (const auto& [child, child_attributes] : children) {
        RemoveTree(child, child_attributes, failures);
      }
    }
  }
  if (const DWORD code = RemoveWithAttributes(win::SystemPath(path), attributes); code != 0) {
    if (!IsNotExist(code)) failures.Add(MakeError("remove", path, code));
  }
}

}  // namespace

Result<void> Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing destination, file or folder, is refused.
  // Written through: the rename is on the disk when the call returns.
  if (!::MoveFileExW(win::SystemPath(from).c_str(), win::SystemPath(to).c_str(),
                     MOVEFILE_WRITE_THROUGH)) {
    return RenameError(from, to, ::GetLastError());
  }
  return {};
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::SystemPath(from).c_str(), win::SystemPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return MakeError("rename", from + " " + to, ::GetLastError());
  }
  return {};
}

Result<void> Remove(const std::string& path) {
  const std::wstring wide = win::SystemPath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError("remove", path);
  if (const DWORD code = RemoveWithAttributes(wide, attributes); code != 0) {
    return MakeError("remove", path, code);
  }
  return {};
}

Result<void> RemoveAll(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (IsNotExist(code)) return {};
    return MakeError("remove", path, code);
  }
  Failures failures;
  RemoveTree(path, attributes, failures);
  return failures.Take();
}

Result<void> RemoveFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (IsNotExist(code)) return {};
    return MakeError("remove", path, code);
  }
  // A link or a junction is a folder to the system, but not one of this folder's own.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return MakeError("remove", path, ERROR_DIRECTORY);
  }
  Failures failures;
  RemoveTree(path, attributes, failures);
  return failures.Take();
}

Result<void> SetModified(const std::string& path, std::chrono::system_clock::time_point when) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too.
  win::ScopedHandle handle(::CreateFileW(win::SystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                         kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return LastError("chtimes", path);
  const FILETIME time = ToFileTime(when);
  if (!::SetFileTime(handle.get(), nullptr, nullptr, &time)) return LastError("chtimes", path);
  return {};
}

Result<std::string> Absolute(const std::string& path) {
  const std::wstring wide = win::Widen(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return LastError("abs", path);
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size needed, its terminator included
  }
  return path::Clean(win::Narrow(full), path::Style::windows);
}

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetAttributes(path, data)) return LastError("stat", path);
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FileInfo info = ToFileInfo(data.dwFileAttributes, 0, data.nFileSizeHigh, data.nFileSizeLow);
    info.modified = FromFileTime(data.ftLastWriteTime);
    return info;
  }
  // A reparse point: opening it goes through a link to its target, and through a filter to the
  // file it presents, which is then asked for its status.
  win::ScopedHandle handle(::CreateFileW(win::SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                         kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return LastError("stat", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return LastError("stat", path);
  FileInfo result = ToFileInfo(handle.get(), info);
  result.modified = FromFileTime(info.ftLastWriteTime);
  return result;
}

bool SurelyNoFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::SystemPath(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      break;
    default:
      // A share that is down or unknown (ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME,
      // ERROR_NETWORK_UNREACHABLE, ...), access denied, or anything else: no proof.
      return false;
  }
  // A drive letter whose network share is not connected is not found either: a path is proved
  // absent only on a volume that answers.
  const std::string volume = path::VolumeName(path);
  if (volume.empty()) return true;
  return ::GetFileAttributesW(win::SystemPath(volume + "\\").c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<FileInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetAttributes(path, data)) return LastError("lstat", path);
  const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ReparseTagAt(path) : 0;
  FileInfo info = ToFileInfo(data.dwFileAttributes, tag, data.nFileSizeHigh, data.nFileSizeLow);
  info.modified = FromFileTime(data.ftLastWriteTime);
  return info;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  // A listing of a file would just be empty; say what it is instead.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetAttributes(path, data)) return LastError("open", path);
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return MakeError("open", path, ERROR_DIRECTORY);
  }

  std::vector<DirEntry> entries;
  Result<void> listed = ForEachFound(path, path, [&](const WIN32_FIND_DATAW& found) {
    // A listing gives a reparse point's tag in dwReserved0.
    entries.push_back(DirEntry{win::Narrow(found.cFileName),
                               ToFileInfo(found.dwFileAttributes, found.dwReserved0,
                                          found.nFileSizeHigh, found.nFileSizeLow)});
    entries.back().info.modified = FromFileTime(found.ftLastWriteTime);
  });
  if (!listed) return listed.error();
  // The system lists in its own order; the callers want byte order of the UTF-8 names.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Folders carry no permission bits on Windows: `mode` is accepted for the interface's sake.
Result<void> MkdirAll(const std::string& path, std::uint32_t mode) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetAttributes(path, data)) {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return MakeError("mkdir", path, ERROR_ALREADY_EXISTS);
  }

  // The parent, unless it is the volume itself: "C:\a" and "\\srv\share\a" have none to make.
  const std::size_t volume = path::VolumeName(path, path::Style::windows).size();
  std::size_t end = path.size();
  while (end > volume && IsSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > volume && !IsSeparator(path[start - 1])) --start;
  const std::string parent = start > volume + 1 ? path.substr(0, start - 1) : std::string();
  if (!parent.empty()) {
    if (Result<void> err = MkdirAll(parent, mode); !err) return err;
  }

  if (!::CreateDirectoryW(win::SystemPath(path).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Someone else may have made it meanwhile.
    if (GetAttributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return MakeError("mkdir", path, code);
  }
  // The new folder's entry is in its parent, flushed where the system allows (a volume's root
  // is left as it is).
  if (!parent.empty()) (void)SyncDir(parent);
  return {};
}

Result<void> CheckPrivateFolder(const std::string&) {
  // A per-user folder is private by its access list; a configured one must be made so.
  return {};
}

Result<void> Mkdir(const std::string& path, std::uint32_t /*mode*/) {
  if (::CreateDirectoryW(win::SystemPath(path).c_str(), nullptr)) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    return Error{"mkdir " + path + ": " + win::ErrorText(code), ErrorKind::exists};
  }
  return MakeError("mkdir", path, code);
}

Result<std::uint64_t> FreeBytes(const std::string& path) {
  // The folder named with a separator at its end, as a share (\\server\share\) must be.
  std::wstring folder = win::SystemPath(path);
  if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
  ULARGE_INTEGER free_to_caller{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &free_to_caller, nullptr, nullptr)) {
    return LastError("free space of", path);
  }
  return static_cast<std::uint64_t>(free_to_caller.QuadPart);
}

Result<void> SyncDir(const std::string& path) {
  // Renames are written through; flushing a folder's handle needs write access that a share
  // may refuse, so this is done where it can be and is never an error.
  win::ScopedHandle handle(::CreateFileW(win::SystemPath(path).c_str(), GENERIC_WRITE, kShareAll,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
  if (handle.get() != INVALID_HANDLE_VALUE) ::FlushFileBuffers(handle.get());
  return {};
}

namespace {
// The byte locked: far beyond any content, so that other handles may still read the file while
// the lock is held (a lock on Windows forbids others to read or write the bytes it covers).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}  // namespace

Result<FileLock> FileLock::TryLock(const std::string& path, Create create) {
  // Others may read, write, rename and remove the file while it is locked. A link is opened as
  // itself, and refused below.
  HANDLE handle =
      ::CreateFileW(win::SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                    create == Create::if_missing ? OPEN_ALWAYS : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError("open", path);
  if (Result<FILE_ATTRIBUTE_TAG_INFO> tag = TagInfo(handle, path);
      !tag || HandleType(handle, *tag) != FileType::regular) {
    ::CloseHandle(handle);
    return tag ? Error{"lock " + path + ": not a regular file"} : tag.error();
  }
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return Error{"lock " + path + ": held by another run", ErrorKind::busy};
    }
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
      return Error{"lock " + path + ": " + win::ErrorText(code), ErrorKind::unsupported};
    }
    return MakeError("lock", path, code);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(handle));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

bool FileLock::Holds(const std::string& path) const {
  if (handle_ == -1) return false;
  // Opened with no access, so that it never conflicts with the lock or other runs' handles.
  win::ScopedHandle named(::CreateFileW(win::SystemPath(path).c_str(), 0, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (named.get() == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION held{};
  BY_HANDLE_FILE_INFORMATION there{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &held) ||
      !::GetFileInformationByHandle(named.get(), &there)) {
    return false;
  }
  // A handle whose file was renamed may report volume 0 (Wine does): the volume is compared
  // only where both are known. The file index alone tells files of one folder apart.
  if (held.dwVolumeSerialNumber != 0 && there.dwVolumeSerialNumber != 0 &&
      held.dwVolumeSerialNumber != there.dwVolumeSerialNumber) {
    return false;
  }
  return held.nFileIndexHigh == there.nFileIndexHigh && held.nFileIndexLow == there.nFileIndexLow;
}

void FileLock::Release() {
  // Closing the handle releases its lock; the system does the same when the process ends.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

Result<void> Chmod(const std::string& path, std::uint32_t mode) {
  const std::wstring wide = win::SystemPath(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError("chmod", path);
  if (mode & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(wide.c_str(), attributes)) return LastError("chmod", path);
  return {};
}

Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t perm) {
  const std::wstring wide = win::SystemPath(path);
  HANDLE handle;
  if (mode == Mode::read) {
    handle = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    // Without write bits the new file is read-only; the handle made here may still write it.
    const DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_ALWAYS, attributes, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return LastError("open", path);
  return File(reinterpret_cast<std::intptr_t>(handle), path);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  if (handle_ == -1) return Error{"read " + path_ + ": file already closed"};
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return MakeError("read", path_, code);
  }
  return static_cast<std::size_t>(n);
}

namespace {

// Writes all of `data`; the error code of the failure, or 0.
DWORD WriteAll(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

}  // namespace

Result<void> File::Write(std::string_view data) {
  if (handle_ == -1) return Error{"write " + path_ + ": file already closed"};
  if (DWORD code = WriteAll(reinterpret_cast<HANDLE>(handle_), data)) {
    return MakeError("write", path_, code);
  }
  return {};
}

Result<void> File::CopyFrom(File& src) {
  if (handle_ == -1) return Error{"write " + path_ + ": file already closed"};
  if (src.handle_ == -1) return Error{"read " + src.path_ + ": file already closed"};
  std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  for (;;) {
    Result<std::size_t> n = src.Read(buffer.get(), kCopyBlockSize);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Result<void> err = Write(std::string_view(buffer.get(), *n)); !err) return err;
  }
}

Result<void> File::SyncOrDefer() { return Sync(); }

Result<void> File::Sync() {
  if (handle_ == -1) return Error{"sync " + path_ + ": file already closed"};
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return LastError("sync", path_);
  return {};
}

Result<FileInfo> File::Stat() {
  if (handle_ == -1) return Error{"stat " + path_ + ": file already closed"};
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return LastError("stat", path_);
  FileInfo result = ToFileInfo(handle, info);
  result.modified = FromFileTime(info.ftLastWriteTime);
  return result;
}

Result<void> File::Chmod(std::uint32_t mode) {
  if (handle_ == -1) return Error{"chmod " + path_ + ": file already closed"};
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return LastError("chmod", path_);
  }
  if (mode & 0200) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Zero times mean "leave as they are".
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
    return LastError("chmod", path_);
  }
  return {};
}

Result<void> File::Close() {
  if (handle_ == -1) return Error{"close " + path_ + ": file already closed"};
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!::CloseHandle(handle)) return LastError("close", path_);
  return {};
}

namespace {

// What a folder of a copy is opened with: enough to list it and read its status. Others may read
// and write in it, but neither rename nor remove it while it is open, so that its path keeps
// leading to it while its entries are opened by that path.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The path the system gives the folder open as `handle`, links resolved ("\\?\C:\x\y"); `path`
// when it gives none.
std::string FinalPath(HANDLE handle, const std::string& path) {
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return path;
    if (length < final.size()) {
      final.resize(length);
      return win::Narrow(final);
    }
    final.resize(length);  // the size needed, its terminator included
  }
}

// Opens the folder at `reached` (shown as `shown` in errors) as itself, or through a link there
// when `follow` says so; an empty handle when it is no folder.
Result<win::ScopedHandle> OpenFolderAt(const std::string& reached, const std::string& shown,
                                       Dir::Follow follow) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow == Dir::Follow::no ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win::ScopedHandle handle(::CreateFileW(win::SystemPath(reached).c_str(), kFolderAccess,
                                         kShareAllButDelete, nullptr, OPEN_EXISTING, flags,
                                         nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return LastError("open", shown);
  Result<FILE_ATTRIBUTE_TAG_INFO> tag = TagInfo(handle.get(), shown);
  if (!tag) return tag.error();
  if (HandleType(handle.get(), *tag) != FileType::directory) return win::ScopedHandle();
  return handle;
}

}  // namespace

Result<Dir> Dir::Open(const std::string& path, Follow follow) {
  Result<win::ScopedHandle> handle = OpenFolderAt(path, path, follow);
  if (!handle) return handle.error();
  if (!*handle) return MakeError("open", path, ERROR_DIRECTORY);
  // Its entries are reached by the folder's own path, so that a link on the way to it is gone
  // through once, here, and never again.
  std::string reached = FinalPath(handle->get(), path);
  return Dir(reinterpret_cast<std::intptr_t>(handle->release()), path, std::move(reached));
}

std::string Dir::PathOf(const std::string& name) const {
  if (!path_.empty() && IsSeparator(path_.back())) return path_ + name;
  return path_ + "\\" + name;
}

Result<std::vector<Dir::Listed>> Dir::List() const {
  std::vector<Listed> entries;
  Result<void> listed = ForEachFound(reached_, path_, [&](const WIN32_FIND_DATAW& found) {
    // A listing gives a reparse point's tag in dwReserved0.
    entries.push_back(Listed{win::Narrow(found.cFileName),
                             AttributesType(found.dwFileAttributes, found.dwReserved0)});
  });
  if (!listed) return listed.error();
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

Result<std::optional<Dir>> Dir::OpenFolder(const std::string& name) const {
  std::string reached = reached_ + "\\" + name;
  Result<win::ScopedHandle> handle = OpenFolderAt(reached, PathOf(name), Follow::no);
  if (!handle) return handle.error();
  if (!*handle) return std::optional<Dir>();
  return std::optional<Dir>(
      Dir(reinterpret_cast<std::intptr_t>(handle->release()), PathOf(name), std::move(reached)));
}

Result<std::optional<File>> Dir::OpenFile(const std::string& name) const {
  const std::wstring wide = win::SystemPath(reached_ + "\\" + name);
  // As itself: a link is opened, never what it leads to (FILE_FLAG_BACKUP_SEMANTICS lets a
  // folder put in the file's place be opened too, and seen for what it is).
  win::ScopedHandle handle(
      ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return LastError("open", PathOf(name));
  Result<FILE_ATTRIBUTE_TAG_INFO> tag = TagInfo(handle.get(), PathOf(name));
  if (!tag) return tag.error();
  if (HandleType(handle.get(), *tag) != FileType::regular) return std::optional<File>();
  if (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A file whose content a file-system filter supplies (deduplicated, in the cloud): opened as
    // itself it reads as the reparse point, so it is opened again for its content, and taken
    // only if that is still the same file.
    win::ScopedHandle content(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (content.get() == INVALID_HANDLE_VALUE) return LastError("open", PathOf(name));
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (!::GetFileInformationByHandle(handle.get(), &first) ||
        !::GetFileInformationByHandle(content.get(), &second)) {
      return LastError("stat", PathOf(name));
    }
    if (first.nFileIndexHigh != second.nFileIndexHigh ||
        first.nFileIndexLow != second.nFileIndexLow ||
        first.dwVolumeSerialNumber != second.dwVolumeSerialNumber) {
      return std::optional<File>();
    }
    handle = std::move(content);
  }
  return std::optional<File>(File(reinterpret_cast<std::intptr_t>(handle.release()), PathOf(name)));
}

// Folders carry no permission bits on Windows: `mode` is accepted for the interface's sake.
Result<Dir> Dir::MakeFolder(const std::string& name, std::uint32_t /*mode*/) const {
  std::string reached = reached_ + "\\" + name;
  if (!::CreateDirectoryW(win::SystemPath(reached).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (IsExists(code)) {
      return Error{"mkdir " + PathOf(name) + ": " + win::ErrorText(code), ErrorKind::exists};
    }
    return MakeError("mkdir", PathOf(name), code);
  }
  // What was just made, unless something took its place meanwhile: never through a link.
  Result<win::ScopedHandle> handle = OpenFolderAt(reached, PathOf(name), Follow::no);
  if (!handle) return handle.error();
  if (!*handle) return MakeError("open", PathOf(name), ERROR_DIRECTORY);
  return Dir(reinterpret_cast<std::intptr_t>(handle->release()), PathOf(name), std::move(reached));
}

Result<File> Dir::MakeFile(const std::string& name, std::uint32_t perm) const {
  // Without write bits the new file is read-only; the handle made here may still write it.
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT: anything at the name, a link that leads
  // nowhere included, is there already; nothing is made where a link leads.
  const DWORD attributes = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const HANDLE handle = ::CreateFileW(win::SystemPath(reached_ + "\\" + name).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (IsExists(code)) {
      return Error{"open " + PathOf(name) + ": " + win::ErrorText(code), ErrorKind::exists};
    }
    return MakeError("open", PathOf(name), code);
  }
  return File(reinterpret_cast<std::intptr_t>(handle), PathOf(name));
}

Result<FileInfo> Dir::Stat() const {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return LastError("stat", path_);
  FileInfo result = ToFileInfo(handle, info);
  result.modified = FromFileTime(info.ftLastWriteTime);
  return result;
}

Result<void> Dir::Sync() const { return SyncDir(reached_); }

Result<void> Dir::SyncOrDefer() const { return Sync(); }

Result<void> Dir::SyncAll() const { return Sync(); }

Dir::Dir(Dir&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      reached_(std::move(other.reached_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    reached_ = std::move(other.reached_);
  }
  return *this;
}

Dir::~Dir() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace platform::fs
