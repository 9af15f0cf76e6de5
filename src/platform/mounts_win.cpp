// Mount points on Windows: none. Shares are reached by their names (\\server\share, or a drive
// the system maps to one), never through an empty local folder that stands in for them.
#include "platform/mounts.h"

namespace platform::mounts {

std::optional<std::string> UnmountedMountPoint(const std::string& /*path*/,
                                               std::string_view /*fstab*/,
                                               std::string_view /*mountinfo*/) {
  return std::nullopt;
}

std::optional<std::string> UnmountedMountPoint(const std::string& /*path*/) { return std::nullopt; }

}  // namespace platform::mounts
