// The file system on POSIX. Every system call is retried on EINTR, and every error names the
// operation and the path: "open /x/y: no such file or directory".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/fs_failures.h"
#include "platform/fs/fs_posix.h"
#include "platform/path.h"
#include "platform/text.h"

namespace platform::fs {
namespace {

// Large enough that a copy costs a few system calls per megabyte, small enough to stay off the
// stack and out of the way of the page cache.
constexpr std::size_t kCopyBlockSize = 1 << 20;

// "No such file or directory" => "no such file or directory", as the C library words it.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = ToLowerAscii(text[0]);
  return text;
}

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_exist;
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ENOTCONN:
    case ESTALE:
    case ENOLINK:
    case ENOMEDIUM:
      return ErrorKind::unavailable;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::denied;
    default:
      return ErrorKind::other;
  }
}

Error MakeError(std::string_view op, const std::string& path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error{std::move(text), KindOf(err)};
}

FileInfo ToFileInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::symlink;
  } else {
    info.type = FileType::other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

// A listing of the folder open as `fd`, which it takes over (closed on failure too); `shown`
// names the folder in errors.
Result<ScopedDir> OpenListing(int fd, const std::string& shown) {
  ScopedDir dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return MakeError("open", shown, err);
  }
  return dir;
}

// Calls `visit(const dirent&)`, which answers a Result<void>, for each entry of `dir` but "."
// and "..", until one fails; a read that fails is "readdirent <shown>: <reason>".
template <typename Visit>
Result<void> ForEachEntry(DIR* dir, const std::string& shown, Visit visit) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == EINTR) continue;
      if (errno != 0) return MakeError("readdirent", shown, errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (Result<void> visited = visit(*entry); !visited) return visited;
  }
}

// Closes a descriptor that no File owns yet.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int OpenRetrying(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to `size` bytes; -1 with errno set on failure.
ssize_t ReadRetrying(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all of `data`; the errno of the failure, or 0.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// "a/b/c" => "a/b", "a/b/" => "a", "/a" => "/", "a" => "".
std::string LexicalParent(const std::string& path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "" or only slashes: no parent to make
  std::size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return {};
  std::size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  if (err == EEXIST || err == ENOTEMPTY) {
    return Error{"rename " + from + " " + to + ": destination already exists", ErrorKind::exists};
  }
  return MakeError("rename", from + " " + to, err);
}

std::string ChildPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Removes everything in the folder open as `fd` (which it closes), shown as `shown` in errors.
// Entries are reached through the folder's descriptor and opened with O_NOFOLLOW, so a link
// put in the place of a folder meanwhile is removed, never entered.
void RemoveContents(int fd, const std::string& shown, Failures& failures) {
  Result<ScopedDir> dir = OpenListing(fd, shown);
  if (!dir) {
    failures.Add(dir.error());
    return;
  }
  std::vector<std::string> names;
  if (Result<void> listed = ForEachEntry(dir->get(), shown,
                                         [&](const dirent& entry) {
                                           names.emplace_back(entry.d_name);
                                           return Result<void>();
                                         });
      !listed) {
    failures.Add(listed.error());
  }
  const int dfd = ::dirfd(dir->get());
  for (const std::string& name : names) {
    const std::string child = ChildPath(shown, name);
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failures.Add(MakeError("lstat", child, errno));
      continue;
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      const int child_fd =
          ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd >= 0) {
        RemoveContents(child_fd, child, failures);
        flags = AT_REMOVEDIR;
      } else if (errno != ENOTDIR && errno != ELOOP) {
        failures.Add(MakeError("open", child, errno));
        continue;
      }  // else no longer a folder: removed as what it is now
    }
    if (::unlinkat(dfd, name.c_str(), flags) != 0 && errno != ENOENT) {
      failures.Add(MakeError("remove", child, errno));
    }
  }
}

}  // namespace

// For file systems that cannot rename without replacing. A folder: mkdir takes the name, failing
// when anything holds it, and the rename then replaces only that empty folder. Anything else: a
// hard link takes the name, then the old name goes. Where hard links are not to be had either,
// the name is checked and then renamed to: only there can a name taken in between be replaced.
Result<void> RenameWithoutNoReplace(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return RenameError(from, to, errno);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) return RenameError(from, to, errno);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int err = errno;
      ::rmdir(to.c_str());
      return RenameError(from, to, err);
    }
    return {};
  }
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      const int err = errno;
      ::unlink(to.c_str());
      return RenameError(from, to, err);
    }
    return {};
  }
  const int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
    return RenameError(from, to, err);
  }
  if (::lstat(to.c_str(), &st) == 0) return RenameError(from, to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return RenameError(from, to, errno);
  return {};
}

Result<void> Rename(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Not every file system (nor every kernel) can refuse to replace.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return RenameError(from, to, err);
#endif
  return RenameWithoutNoReplace(from, to);
}

Result<void> RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return MakeError("rename", from + " " + to, errno);
  return {};
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // A folder: EISDIR from Linux, EPERM where POSIX leaves it at that.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return MakeError("remove", path, err);
}

Result<void> RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there
    return MakeError("remove", path, errno);
  }
  Failures failures;
  if (S_ISDIR(st.st_mode)) {
    const int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      RemoveContents(fd, path, failures);
    } else if (errno != ENOTDIR && errno != ELOOP) {
      failures.Add(MakeError("open", path, errno));
    }
  }
  if (Result<void> removed = Remove(path);
      !removed && removed.error().kind != ErrorKind::not_exist) {
    failures.Add(removed.error());
  }
  return failures.Take();
}

Result<void> RemoveFolder(const std::string& path) {
  // O_DIRECTORY and O_NOFOLLOW: only a folder itself is opened, never a link or a FIFO.
  const int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};  // nothing there
    return MakeError("remove", path, err == ELOOP ? ENOTDIR : err);
  }
  Failures failures;
  RemoveContents(fd, path, failures);
  // rmdir removes only a folder, whatever has come to stand at `path` meanwhile.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) failures.Add(MakeError("remove", path, errno));
  return failures.Take();
}

Result<void> SetModified(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return MakeError("chtimes", path, errno);
  }
  return {};
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return platform::path::Clean(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return MakeError("getwd", path, errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return platform::path::Join({cwd, path});
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return MakeError("stat", path, errno);
  return ToFileInfo(st);
}

bool SurelyNoFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return MakeError("lstat", path, errno);
  return ToFileInfo(st);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  const int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return MakeError("open", path, errno);
  Result<ScopedDir> dir = OpenListing(fd, path);
  if (!dir) return dir.error();
  std::vector<DirEntry> entries;
  Result<void> listed = ForEachEntry(dir->get(), path, [&](const dirent& entry) -> Result<void> {
    struct stat st;
    if (::fstatat(::dirfd(dir->get()), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // removed since it was listed
      return MakeError("lstat", ChildPath(path, entry.d_name), errno);
    }
    entries.push_back(DirEntry{entry.d_name, ToFileInfo(st)});
    return {};
  });
  if (!listed) return listed.error();
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> MkdirAll(const std::string& path, std::uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return MakeError("mkdir", path, ENOTDIR);
  }
  std::string parent = LexicalParent(path);
  if (!parent.empty()) {
    if (Result<void> err = MkdirAll(parent, mode); !err) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or the path ends in "." or "..".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // A link that leads nowhere, such as a mount point's link while the share is gone: what
    // is missing is its target, not a place for a new folder.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ENOENT;
    return MakeError("mkdir", path, err);
  }
  // The new folder's entry is in its parent: flushed there, it outlasts a power cut. A parent
  // that cannot be opened for it (one the user may enter but not list) stays as it is.
  (void)SyncDir(parent.empty() ? "." : parent);
  return {};
}

Result<void> CheckPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return MakeError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error{path + " is not a folder"};
  if (st.st_uid != ::geteuid()) return Error{path + " belongs to another user"};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{path + " is writable by group or others"};
  }
  return {};
}

Result<void> Mkdir(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    return Error{"mkdir " + path + ": " + ErrnoText(err), ErrorKind::exists};
  }
  return MakeError("mkdir", path, err);
}

namespace {

// Flushes the entries of the folder open as `fd`, shown as `path` in errors.
Result<void> SyncFolder(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot flush a folder at all; their entries are as safe as they get.
  if (rc != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) {
    return MakeError("sync", path, errno);
  }
  return {};
}

}  // namespace

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  int rc = 0;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeError("statvfs", path, errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<void> SyncDir(const std::string& path) {
  ScopedFd fd(OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return MakeError("open", path, errno);
  return SyncFolder(fd.get(), path);
}

Result<FileLock> FileLock::TryLock(const std::string& path, Create create) {
  // O_NONBLOCK: a FIFO at `path` is never waited on; it has no effect on a regular file.
  const int flags =
      O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create == Create::if_missing ? O_CREAT : 0);
  ScopedFd fd(OpenRetrying(path, flags, 0600));
  if (fd.get() < 0) return MakeError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return MakeError("lock", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"lock " + path + ": not a regular file"};
  // Locks of the open file description: released when the last descriptor closes, whatever
  // ends the process, and in conflict with any other open of the file, in this process too.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd.get(), F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return Error{"lock " + path + ": held by another run", ErrorKind::busy};
    }
    if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) {
      return Error{"lock " + path + ": " + ErrnoText(err), ErrorKind::unsupported};
    }
    return MakeError("lock", path, err);
  }
  return FileLock(static_cast<std::intptr_t>(fd.release()));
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
  struct stat mine;
  struct stat named;
  if (::fstat(static_cast<int>(handle_), &mine) != 0 || ::lstat(path.c_str(), &named) != 0) {
    return false;
  }
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void FileLock::Release() {
  // Closing the only descriptor of the description releases its lock.
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<void> Chmod(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return MakeError("chmod", path, errno);
  }
  return {};
}

Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t perm) {
  if (mode == Mode::read) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; reads then block again.
    int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return MakeError("open", path, errno);
    ScopedFd owner(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return MakeError("open", path, errno);
    }
    return File(owner.release(), path);
  }
  int fd =
      OpenRetrying(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm & 07777));
  if (fd < 0) return MakeError("open", path, errno);
  return File(fd, path);
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  if (handle_ < 0) return Error{"read " + path_ + ": file already closed"};
  ssize_t n = ReadRetrying(static_cast<int>(handle_), buffer, size);
  if (n < 0) return MakeError("read", path_, errno);
  return static_cast<std::size_t>(n);
}

Result<void> File::Write(std::string_view data) {
  if (handle_ < 0) return Error{"write " + path_ + ": file already closed"};
  if (int err = WriteAll(static_cast<int>(handle_), data)) return MakeError("write", path_, err);
  return {};
}

Result<void> File::CopyFrom(File& src) {
  if (handle_ < 0) return Error{"write " + path_ + ": file already closed"};
  if (src.handle_ < 0) return Error{"read " + src.path_ + ": file already closed"};
  const int in = static_cast<int>(src.handle_);
  const int out = static_cast<int>(handle_);

#if defined(__linux__)
  // In the kernel first: no copy through user space, and reflinks on file systems that share
  // blocks. Only between regular files, since some pseudo-files report themselves empty to it.
  struct stat in_st, out_st;
  if (::fstat(in, &in_st) == 0 && ::fstat(out, &out_st) == 0 && S_ISREG(in_st.st_mode) &&
      S_ISREG(out_st.st_mode)) {
    bool copied_any = false;
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) {
        copied_any = true;
        continue;
      }
      if (n == 0) {
        if (copied_any) return {};
        break;  // maybe empty, maybe a file it cannot see into: the loop below settles it
      }
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM || errno == ETXTBSY) {
        break;  // not supported here; the offsets stand where the kernel left them
      }
      int err = errno;
      return Error{"copy " + src.path_ + " to " + path_ + ": " + ErrnoText(err)};
    }
  }
#endif

  std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  for (;;) {
    ssize_t n = ReadRetrying(in, buffer.get(), kCopyBlockSize);
    if (n < 0) return MakeError("read", src.path_, errno);
    if (n == 0) return {};
    if (int err = WriteAll(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
      return MakeError("write", path_, err);
    }
  }
}

Result<void> File::Sync() {
  if (handle_ < 0) return Error{"sync " + path_ + ": file already closed"};
  int rc;
  do {
    rc = ::fsync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeError("sync", path_, errno);
  return {};
}

// One flush of the file system takes the copy's files at the same cost as one of them; a flush
// of each small file waits for a journal commit of its own.
Result<void> File::SyncOrDefer() {
  if (handle_ < 0) return Error{"sync " + path_ + ": file already closed"};
  return {};
}

Result<FileInfo> File::Stat() {
  if (handle_ < 0) return Error{"stat " + path_ + ": file already closed"};
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return MakeError("stat", path_, errno);
  return ToFileInfo(st);
}

Result<void> File::Chmod(std::uint32_t mode) {
  if (handle_ < 0) return Error{"chmod " + path_ + ": file already closed"};
  int rc;
  do {
    rc = ::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode & 07777));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeError("chmod", path_, errno);
  return {};
}

Result<void> File::Close() {
  if (handle_ < 0) return Error{"close " + path_ + ": file already closed"};
  // The descriptor is gone after close() whatever it returns, even on EINTR: never retry.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return MakeError("close", path_, errno);
  return {};
}

namespace {

// Opens `name` in the folder open as `dir_fd`; -1 with errno set on failure.
int OpenAtRetrying(int dir_fd, const char* name, int flags, mode_t perm = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileType ListedType(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::directory;
    case DT_LNK:
      return FileType::symlink;
    default:
      return FileType::other;
  }
}

// Takes the descriptor `fd` out of the non-blocking mode it was opened in: reads of a regular
// file never block anyway, but the caller's reads are meant to wait.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

Result<Dir> Dir::Open(const std::string& path, Follow follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::no ? O_NOFOLLOW : 0);
  const int fd = OpenRetrying(path, flags, 0);
  if (fd < 0) return MakeError("open", path, errno == ELOOP ? ENOTDIR : errno);
  return Dir(fd, path, std::string());
}

std::string Dir::PathOf(const std::string& name) const { return ChildPath(path_, name); }

Result<std::vector<Dir::Listed>> Dir::List() const {
  // A descriptor of its own for the listing, so that this one's position never moves.
  const int fd = OpenAtRetrying(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeError("open", path_, errno);
  Result<ScopedDir> dir = OpenListing(fd, path_);
  if (!dir) return dir.error();
  std::vector<Listed> entries;
  Result<void> listed = ForEachEntry(dir->get(), path_, [&](const dirent& entry) -> Result<void> {
    FileType type = ListedType(entry.d_type);
    if (entry.d_type == DT_UNKNOWN) {
      // Some file systems leave the type to a status of the entry.
      struct stat st;
      if (::fstatat(::dirfd(dir->get()), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};  // removed since it was listed
        return MakeError("lstat", PathOf(entry.d_name), errno);
      }
      type = ToFileInfo(st).type;
    }
    entries.push_back(Listed{entry.d_name, type});
    return {};
  });
  if (!listed) return listed.error();
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

Result<std::optional<Dir>> Dir::OpenFolder(const std::string& name) const {
  // O_DIRECTORY opens nothing but a folder, so a FIFO or a device is never opened either.
  const int fd = OpenAtRetrying(static_cast<int>(handle_), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP), or no folder any more (ENOTDIR).
    if (errno == ELOOP || errno == ENOTDIR) return std::optional<Dir>();
    return MakeError("open", PathOf(name), errno);
  }
  return std::optional<Dir>(Dir(fd, PathOf(name), std::string()));
}

Result<std::optional<File>> Dir::OpenFile(const std::string& name) const {
  const int fd = OpenAtRetrying(static_cast<int>(handle_), name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link (ELOOP), or a socket (ENXIO).
    if (errno == ELOOP || errno == ENXIO) return std::optional<File>();
    return MakeError("open", PathOf(name), errno);
  }
  ScopedFd owner(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return MakeError("stat", PathOf(name), errno);
  // A folder, a FIFO or a device, opened without waiting, is let go unread.
  if (!S_ISREG(st.st_mode)) return std::optional<File>();
  if (!Blocking(fd)) return MakeError("open", PathOf(name), errno);
  return std::optional<File>(File(owner.release(), PathOf(name)));
}

Result<Dir> Dir::MakeFolder(const std::string& name, std::uint32_t mode) const {
  if (::mkdirat(static_cast<int>(handle_), name.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      return Error{"mkdir " + PathOf(name) + ": " + ErrnoText(err), ErrorKind::exists};
    }
    return MakeError("mkdir", PathOf(name), err);
  }
  // What was just made, unless something took its place meanwhile: never through a link.
  const int fd = OpenAtRetrying(static_cast<int>(handle_), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return MakeError("open", PathOf(name), errno == ELOOP ? ENOTDIR : errno);
  return Dir(fd, PathOf(name), std::string());
}

Result<File> Dir::MakeFile(const std::string& name, std::uint32_t perm) const {
  const int fd = OpenAtRetrying(static_cast<int>(handle_), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(perm & 07777));
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      return Error{"open " + PathOf(name) + ": " + ErrnoText(err), ErrorKind::exists};
    }
    return MakeError("open", PathOf(name), err);
  }
  return File(fd, PathOf(name));
}

Result<FileInfo> Dir::Stat() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return MakeError("stat", path_, errno);
  return ToFileInfo(st);
}

Result<void> Dir::Sync() const { return SyncFolder(static_cast<int>(handle_), path_); }

Result<void> Dir::SyncOrDefer() const { return {}; }

Result<void> Dir::SyncAll() const {
  // syncfs reports a write-back error of any file on the file system since the folder was
  // opened, so a failed write of the copy is seen here even though its file is closed.
  if (::syncfs(static_cast<int>(handle_)) != 0) return MakeError("sync", path_, errno);
  return {};
}

Dir::Dir(Dir&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      reached_(std::move(other.reached_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    reached_ = std::move(other.reached_);
  }
  return *this;
}

Dir::~Dir() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace platform::fs
