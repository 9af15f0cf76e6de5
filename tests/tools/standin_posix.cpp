#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "standin.h"

namespace standin {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool IsNullDevice(int fd) {
  struct stat stream {};
  struct stat null {};
  if (::fstat(fd, &stream) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev;
}

void Exit(unsigned long status) { std::_Exit(static_cast<int>(status)); }

}  // namespace standin
