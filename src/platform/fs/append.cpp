// Renaming a shared file aside at its bound, under a lock that the system releases when its
// process ends.
#include "platform/fs/append.h"

#include "platform/fs/fs.h"

namespace platform::fs {

Result<bool> RenameWhenLarge(const std::string& path, const std::string& to, std::uint64_t bound,
                             const std::string& lock_path) {
  Result<FileLock> lock = FileLock::TryLock(lock_path, FileLock::Create::if_missing);
  if (!lock) {
    if (lock.error().kind == ErrorKind::busy) return false;  // the holder renames it
    return lock.error();
  }
  Result<FileInfo> info = Stat(path);
  if (!info) {
    if (info.error().kind == ErrorKind::not_exist) return false;
    return info.error();
  }
  if (info->size < bound) return false;
  if (Result<void> renamed = RenameReplacing(path, to); !renamed) return renamed.error();
  return true;
}

}  // namespace platform::fs
