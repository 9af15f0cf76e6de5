// The outbox: a folder where entries wait for a later run. It stores and hands out entries and
// knows nothing of webhooks or HTTP. Several runs may use one outbox at once. A run holds an
// entry by a lock on the entry's file, which the system lets go when the run ends however it
// ends, and by a rename to a claim name. Another run takes an entry over only when it can take
// that lock itself: clocks and ages never decide whether a holder is alive, except on a file
// system that cannot lock at all.
//
// Names in the folder (the time is FormatStamp's):
//   20240501T102030.456Z-<16 hex>.entry                         an entry, named by its time
//   <entry name>.claimed-20240501T103000.000Z-<run id>          an entry a run holds
//   <16 hex>.tmp                                                being written
//   bad/<entry name>                                            set aside: it cannot be used
// Names sort oldest first. After an entry or a claim is made or renamed, the folder is flushed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbox/entry.h"
#include "platform/error.h"

namespace outbox {

// Receives one line for the log: an entry set aside, a leftover removed.
using Log = std::function<void(const std::string& line)>;

// The bounds: the number of entries, and the time an entry has been seen waiting (see Waited).
// The count of tries is no bound: it sets the backoff only.
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::chrono::hours kMaxAge{24 * 14};
// Only where the file system cannot lock: a claim this old, or a file still being written this
// long ago, is taken for left by a run that ended.
inline constexpr std::chrono::hours kAbandonedWithoutLocks{1};
// A larger file is not read, and counts as bad.
inline constexpr std::uint64_t kMaxEntryBytes = 64 * 1024 * 1024;

// An entry that this run holds, locked, to pass to Done, Release or SetAside. Movable, not
// copyable; the lock goes with it, and is let go when it is destroyed (the entry then stays
// claimed under this run's name, for a later run to take over).
class Claimed {
 public:
  Claimed();
  Claimed(Claimed&& other) noexcept;
  Claimed& operator=(Claimed&& other) noexcept;
  Claimed(const Claimed&) = delete;
  Claimed& operator=(const Claimed&) = delete;
  ~Claimed();

  std::string name;  // its name as an entry
  std::string path;  // where it lies while held
  Entry entry;

  // Whether this still holds the entry: false once passed to Done, Release or SetAside.
  bool held() const;

 private:
  friend class Outbox;
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

// Whether a pass waits out each entry's backoff (see Due), or takes every entry whatever its
// backoff, as a pass that an administrator starts after an outage does.
enum class Urgency { by_backoff, now };

// An entry removed for one of the bounds, for the caller to report.
struct Dropped {
  enum class Reason { too_many, too_old };
  Reason reason = Reason::too_many;
  std::string name;
  EntryKind kind = EntryKind::message;
  std::string crash_name;
  int tries = 0;
  Clock::time_point made{};
  std::chrono::seconds waited{0};

  // The log line:
  //   outbox: dropped the filing of Crash-Windows-1F2E3D4C (<name>): seen waiting for more than
  //     14 days (made 20240501T102030.456Z, tried 31 times)
  //   outbox: dropped the message for Crash-Windows-1F2E3D4C (<name>): more than 500 entries
  //     waiting
  std::string Describe() const;
};

// An entry as the listings show it.
struct Listed {
  enum class State {
    waiting,     // under its name, or claimed by a run that has ended (its lock can be taken)
    being_sent,  // claimed by a live run
  };
  std::string name;  // its name as an entry
  State state = State::waiting;
  // Read without its body; nothing when it cannot be read, and `problem` says why. One of a newer
  // format (`newer`) is left for the newer version that wrote it; any other is set aside by the
  // next pass.
  std::optional<Entry> entry;
  std::string problem;
  bool newer = false;
};

class Outbox {
 public:
  // Makes the folder if need be (mode 0700) and checks that it is private and that a file can
  // be written in it. An error means there is no outbox: the caller reports it once and goes on
  // without one. On POSIX a folder that belongs to another user, or that group or others may
  // write, is refused: "outbox /x is writable by group or others". `run_id` tells this run's
  // claims apart (letters and digits; RandomHex serves).
  static platform::Result<Outbox> Open(std::string dir, std::string run_id, Log log);

  const std::string& dir() const { return dir_; }

  // Writes `entry` under a new name made of its time: to a temporary file first, flushed to
  // stable storage, then renamed, and the folder flushed, so that no reader ever sees a part of
  // it. Gives the name. The entry waits, unclaimed.
  platform::Result<std::string> Keep(const Entry& entry) const;

  // Writes `entry` ahead of the work it stands for, already claimed and locked by this run: the
  // whole file is written, flushed and locked under a temporary name, then renamed straight to
  // a claim name, and the folder flushed. If the run ends before Done or Release, a later run
  // takes it over.
  platform::Result<Claimed> KeepClaimed(const Entry& entry) const;

  // The names of the entries waiting, oldest first; claimed ones are not among them.
  platform::Result<std::vector<std::string>> List() const;

  // Every entry, waiting or claimed, oldest first, for a listing at `now`: each read in turn
  // without its body (one larger than kMaxEntryBytes is not read), so that no more than one
  // entry's text is held at a time. A claim's lock is tried without waiting and let go at once
  // (on a file system that cannot lock, a claim younger than kAbandonedWithoutLocks is taken for
  // a live run's). Changes nothing in the folder.
  platform::Result<std::vector<Listed>> Survey(Clock::time_point now) const;

  // Claims the oldest entry that is due (see Due) and that no live run holds: one waiting, or
  // one claimed by a run that has ended (its lock can be taken). An entry that cannot be read is
  // set aside in bad/ with a log line, and the next one is tried; one of a newer format is left
  // where it is, for the newer version that wrote it. Nothing when none is left.
  // Only entries that `wanted` accepts are claimed; the others are left as they were, untried.
  // With Urgency::now, an entry need not be due.
  platform::Result<std::optional<Claimed>> ClaimNext(
      Clock::time_point now, const std::function<bool(const Entry&)>& wanted = {},
      Urgency urgency = Urgency::by_backoff) const;

  // Delivered, filed, or failed for good: the entry goes, then the lock.
  platform::Result<void> Done(Claimed& claimed) const;

  // To be tried again by a later run: back under its name, with the try noted (NoteFailedTry:
  // one try more, `now` as its last try and `last_error`, cut to one line with any URL in it
  // hidden, as the reason). The new
  // content replaces the claimed file in one step, locked, and only then goes back under the
  // entry's name, so that a run killed at any point leaves one entry, never two.
  platform::Result<void> Release(Claimed& claimed, std::string last_error,
                                 Clock::time_point now) const;

  // Back under its name with `entry` as its content, no try counted: the new content replaces
  // the claimed file in one step, locked, as for Release. A filing done whose message is still to
  // be sent goes back this way as a message, due at once.
  platform::Result<void> Replace(Claimed& claimed, Entry entry) const;

  // An entry that cannot be used (a kept filing whose source is not a folder, ...): moved to
  // bad/ with a log line giving `why`, and no longer held.
  platform::Result<void> SetAside(Claimed& claimed, const std::string& why,
                                  Clock::time_point now) const;

  // The pass's look at every entry that no live run holds, at `now`: each is seen (See), and
  // rewritten whole when WorthRecording says so; then the bounds are enforced: none seen waiting
  // for more than kMaxAge, at most kMaxEntries (the oldest go). Gives what was dropped. Entries
  // that cannot be read are set aside, temporary files left by runs that ended removed, each with
  // a log line, and entries set aside more than kMaxAge ago removed from bad/. Entries held by
  // live runs are left alone, and so are entries of a newer format (logged).
  platform::Result<std::vector<Dropped>> Prune(Clock::time_point now) const;

 private:
  Outbox(std::string dir, std::string run_id, Log log);

  struct Temporary;
  std::string PathOf(const std::string& name) const;
  platform::Result<Temporary> WriteTemporary(const std::string& text) const;
  platform::Result<std::optional<Claimed>> Take(const std::string& current, const std::string& name,
                                                bool is_claim, Clock::time_point now) const;
  // Reads an entry held; nothing when it is gone, set aside (it cannot be read), or of a newer
  // format (left where it is, and said when `newer` is say).
  enum class Newer { quiet, say };
  std::optional<Entry> Read(Claimed& held, Clock::time_point now, Newer newer) const;
  // Whether a change to the folder is flushed at once, or by the caller once it has made many.
  enum class FolderFlush { each_change, by_caller };
  // Renames an entry held to this run's claim name; false when another run took or removed it
  // meanwhile.
  platform::Result<bool> ClaimHeld(Claimed& held, Clock::time_point now, FolderFlush flush) const;
  platform::Result<void> ReplaceHeld(Claimed& claimed, Entry entry, FolderFlush flush) const;
  // Writes `entry`, what a pass saw of an entry held, in its place; the lock goes.
  platform::Result<void> Record(Claimed& held, Entry entry, Clock::time_point now) const;
  // Logs "outbox: <name> <fault> (<why>); set aside as <dir>/bad/<name>".
  platform::Result<void> MoveAside(const std::string& path, const std::string& name,
                                   const std::string& fault, const std::string& why,
                                   Clock::time_point now) const;
  platform::Result<void> RemoveHeld(const std::string& path) const;
  void Flush() const;
  void NoLocks() const;
  void Say(const std::string& line) const;

  std::string dir_;
  std::string run_id_;
  Log log_;
  // Whether the log was told that this folder cannot lock; shared by the moved-from copies.
  std::shared_ptr<std::atomic<bool>> told_no_locks_;
};

}  // namespace outbox
