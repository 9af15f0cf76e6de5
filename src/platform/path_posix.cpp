// The host's path style on POSIX systems.
#include "platform/path.h"

namespace platform::path {

Style HostStyle() { return Style::posix; }

}  // namespace platform::path
