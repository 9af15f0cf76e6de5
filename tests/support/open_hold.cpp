/*
 * Holds another process's opening of one file until a test action has run. The constructor creates
 * a fanotify group for open-permission events on that file and a stop pipe, then starts a thread
 * running Watch. For each permission event from another process, Watch runs the action at most
 * once before answering allow, so the opener waits in the kernel until the action returns. The
 * destructor writes to the pipe to end the thread, joins it, then closes the group and the pipe.
 */
#include "open_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testutil {

OnFirstOpen::OnFirstOpen(const std::string& held, std::function<bool()> action)
    : action_(std::move(action)) {
  // FAN_CLASS_CONTENT is a class that may receive permission events; O_RDONLY is how the
  // descriptors carried by events are opened.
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

OnFirstOpen::~OnFirstOpen() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
  }
  // Closing the group allows any opening still waiting.
  if (fan_ >= 0) ::close(fan_);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void OnFirstOpen::Watch() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before any read, so shutdown wins even while events are pending.
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(fan_, buffer, sizeof buffer);
    if (got <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        // Openings by the test process itself never run the action, and ran_ keeps the action to a
        // single run; every opening is still allowed.
        if (!ran_ && event->pid != ::getpid()) {
          ran_ = true;
          acted_ = action_();
        }
        fanotify_response response{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &response, sizeof response);
      }
      // Each event carries an open descriptor of the file, closed here whatever the event's kind.
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

}  // namespace testutil
