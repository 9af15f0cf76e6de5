// Appending on POSIX: O_APPEND writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/fs/append.h"
#include "platform/text.h"

namespace platform::fs {
namespace {

// "open /x/y: permission denied", with the kind of the file-not-found class.
Error MakeError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = ToLowerAscii(reason[0]);
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error{std::move(text),
               err == ENOENT || err == ENOTDIR ? ErrorKind::not_exist : ErrorKind::other};
}

Error NotAFile(const std::string& path) {
  return Error{"open " + path + ": not a regular file", ErrorKind::other};
}

// An open file descriptor, closed on every way out; Close() reports the error of an explicit
// close.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // A close interrupted by a signal has still closed the descriptor.
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR; }

 private:
  int fd_;
};

Result<ScopedFd> OpenFd(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // ENXIO: a FIFO without a reader, or a socket, opened without waiting.
  if (fd < 0) return errno == ENXIO ? NotAFile(path) : MakeError("open", path, errno);
  return ScopedFd(fd);
}

}  // namespace

Result<std::uint64_t> AppendToFile(const std::string& path, std::string_view data) {
  // Never waits at the open: a FIFO in the file's place would otherwise hold the process until a
  // reader came (with none, the open fails at once with ENXIO).
  Result<ScopedFd> fd = OpenFd(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  struct stat before {};
  if (::fstat(fd->get(), &before) != 0) return MakeError("stat", path, errno);
  // A device such as /dev/null takes the lines as a file would; a FIFO or a socket is not used.
  if (!S_ISREG(before.st_mode) && !S_ISCHR(before.st_mode)) return NotAFile(path);
  // A regular file takes the whole of a small write at once; a short write (a full disk) goes on
  // from where it stopped.
  while (!data.empty()) {
    const ssize_t n = ::write(fd->get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MakeError("write", path, n < 0 ? errno : ENOSPC);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return MakeError("stat", path, errno);
  if (!fd->Close()) return MakeError("close", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> CheckAppendable(const std::string& path) {
  // No O_CREAT: a missing file stays missing. A folder fails the open (EISDIR).
  Result<ScopedFd> fd = OpenFd(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return MakeError("stat", path, errno);
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return NotAFile(path);
  if (!fd->Close()) return MakeError("close", path, errno);
  return {};
}

}  // namespace platform::fs
