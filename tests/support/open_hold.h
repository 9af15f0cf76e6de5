// Test support: another process held at its first opening of a file, while the test changes what
// that process will meet next.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testutil {

// Holds any other process at its first opening of the file `held`, runs `action` while it waits,
// then lets the opening go on. A fanotify permission event stops the opening in the kernel until
// the test answers, so whatever `action` changes is in place before the process takes its next
// step, every time: after its listing of the folder of `held`, before it opens the entries that
// come after `held`. (An inotify watch would only tell the test after the fact.) Needs
// CAP_SYS_ADMIN; error() says why it cannot watch.
class OnFirstOpen {
 public:
  // `action` answers whether it did what it was meant to.
  OnFirstOpen(const std::string& held, std::function<bool()> action);
  ~OnFirstOpen();
  OnFirstOpen(const OnFirstOpen&) = delete;
  OnFirstOpen& operator=(const OnFirstOpen&) = delete;

  // Why the opening cannot be watched; "" when it is.
  const std::string& error() const { return error_; }
  // True once `action` ran and answered true.
  bool acted() const { return acted_; }

 private:
  void Watch();

  std::function<bool()> action_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  bool ran_ = false;  // the watching thread's own
  std::atomic<bool> acted_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace testutil
