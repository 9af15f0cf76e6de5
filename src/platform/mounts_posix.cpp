// Mount points on Linux: the path's links resolved, then /etc/fstab against
// /proc/self/mountinfo.
#include <cstdlib>
#include <memory>

#include "platform/fs/fs.h"
#include "platform/mounts.h"

namespace platform::mounts {
namespace {

constexpr const char* kFstab = "/etc/fstab";
constexpr const char* kMountinfo = "/proc/self/mountinfo";

// `path` with every link resolved; nothing when it cannot be (it is not there).
std::optional<std::string> Resolved(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<std::string> UnmountedMountPoint(const std::string& path, std::string_view fstab,
                                               std::string_view mountinfo) {
  const std::optional<std::string> target = Resolved(path);
  if (!target) return std::nullopt;
  // A mount point named through a link is where the link leads, as mountinfo shows it; one that
  // is not there is taken as written.
  std::vector<FstabEntry> named = ParseFstab(fstab);
  for (FstabEntry& entry : named) {
    if (std::optional<std::string> real = Resolved(entry.mount_point)) entry.mount_point = *real;
  }
  return UnmountedMountPointAbove(*target, named, ParseMountinfo(mountinfo));
}

std::optional<std::string> UnmountedMountPoint(const std::string& path) {
  const Result<std::string> fstab = fs::ReadFile(kFstab);
  if (!fstab) return std::nullopt;
  const Result<std::string> mountinfo = fs::ReadFile(kMountinfo);
  if (!mountinfo) return std::nullopt;
  return UnmountedMountPoint(path, *fstab, *mountinfo);
}

}  // namespace platform::mounts
