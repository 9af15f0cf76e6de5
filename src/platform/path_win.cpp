// The host's path style on Windows.
#include "platform/path.h"

namespace platform::path {

Style HostStyle() { return Style::windows; }

}  // namespace platform::path
