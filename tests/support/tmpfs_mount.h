// Test support: a tmpfs of the test's own, for a share that is small, full or read-only. Mounting
// needs root; without it, mounted() is false and error() says why, for the test to skip.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testutil {

// A tmpfs mounted at `dir` (which must exist) with the mount `flags` and `options` such as
// "size=1m"; unmounted when the object goes, also when the test fails on the way.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, unsigned long flags, const std::string& options) : dir_(dir) {
    if (::geteuid() != 0) {
      error_ = "mounting needs root, and the test runs as uid " + std::to_string(::geteuid());
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
      error_ = "mount -t tmpfs -o " + options + " failed: " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace testutil
