// Test support: the openings of one file by other processes held in the kernel until the test lets
// them go, so that a test acts at a known point of a program's work (between its listing of a
// folder and its copy of a file, say), every time. A fanotify permission event stops an opening
// until the test answers. Needs root (CAP_SYS_ADMIN); without it, error() says why, for the test
// to skip. Under Wine the Wine server opens files for every program, so it holds them all.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class OpenHold {
 public:
  // Watches the openings of `held` by other processes. `release` is called, on the watching
  // thread, at each one with how many are held then, this one included; when it returns true,
  // every held opening goes on. Once released, later openings go on at once.
  OpenHold(const std::string& held, std::function<bool(int held_now)> release)
      : release_(std::move(release)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_ < 0) {
      error_ = std::string("fanotify_init failed: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, held.c_str()) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      error_ = std::string("fanotify_mark failed: ") + std::strerror(errno);
      ::close(fan_);
      fan_ = -1;
      return;
    }
    thread_ = std::thread([this] { Watch(); });
  }
  ~OpenHold() {
    if (thread_.joinable()) {
      const char stop = 's';
      (void)!::write(stop_[1], &stop, 1);
      thread_.join();
    }
    // Closing the group lets any opening still held go on.
    if (fan_ >= 0) ::close(fan_);
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  const std::string& error() const { return error_; }
  // Whether the held openings were let go by `release`.
  bool released() const { return released_; }

 private:
  void Allow(int fd) {
    fanotify_response response{fd, FAN_ALLOW};
    (void)!::write(fan_, &response, sizeof response);
    ::close(fd);
  }

  void Watch() {
    alignas(fanotify_event_metadata) char buffer[4096];
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t got = ::read(fan_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        if ((event->mask & FAN_OPEN_PERM) == 0 || released_ || event->pid == ::getpid()) {
          Allow(event->fd);
          continue;
        }
        held.push_back(event->fd);
        if (!release_(static_cast<int>(held.size()))) continue;
        released_ = true;
        for (int fd : held) Allow(fd);
        held.clear();
      }
    }
    for (int fd : held) Allow(fd);
  }

  std::function<bool(int)> release_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> released_{false};
  std::string error_;
  std::thread thread_;
};

}  // namespace testutil
