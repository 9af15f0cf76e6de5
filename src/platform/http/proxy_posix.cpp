// The system's proxy settings on POSIX systems: there are none to read; the environment's proxy
// variables are all there is.
#include "platform/http/proxy.h"

namespace platform::http {

SystemProxy CurrentUserSystemProxy() { return {}; }

}  // namespace platform::http
