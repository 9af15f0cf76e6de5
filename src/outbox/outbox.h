// The outbox: a folder where entries wait for a later run. It stores and hands out entries and
// knows nothing of webhooks or HTTP. Several runs may use one outbox at once: an entry is
// claimed by an atomic rename before it is sent, so no two runs ever hold the same entry.
//
// Names in the folder (the time is FormatStamp's):
//   20240501T102030.456Z-<16 hex>.entry                         an entry, named by its time
//   <entry name>.claimed-20240501T103000.000Z-<run id>          an entry a run holds
//   <16 hex>.tmp                                                being written
//   bad/<entry name>                                            set aside: it cannot be read
// Names sort oldest first. Only the first kind is ever taken for an entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outbox/entry.h"
#include "platform/error.h"

namespace outbox {

// Receives one line for the log: an entry set aside, a leftover removed.
using Log = std::function<void(const std::string& line)>;

// The bounds.
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::chrono::hours kMaxAge{24 * 14};
inline constexpr int kMaxTries = 20;
// A claim this old was left by a run that was killed, and may be taken again; a file still
// being written this long ago was too.
inline constexpr std::chrono::minutes kAbandonedAfter{10};
// A larger file is not read, and counts as bad.
inline constexpr std::uint64_t kMaxEntryBytes = 64 * 1024 * 1024;

// An entry that this run holds, to send and then to pass to Done or PutBack.
struct Claimed {
  std::string name;  // its name as an entry
  std::string path;  // where it lies while held
  Entry entry;
};

// An entry removed for one of the bounds, for the caller to report.
struct Dropped {
  enum class Reason { too_many, too_old, tried_too_often };
  Reason reason = Reason::too_many;
  std::string name;
  EntryKind kind = EntryKind::message;
  std::string crash_name;
  int tries = 0;
  Clock::time_point made{};

  // The log line:
  //   outbox: dropped the message for Crash-Windows-1F2E3D4C (<name>): tried 20 times
  //   outbox: dropped the filing of Crash-Windows-1F2E3D4C (<name>): made 20240501T102030.456Z,
  //     more than 14 days ago
  //   outbox: dropped the message for Crash-Windows-1F2E3D4C (<name>): more than 500 entries
  //     waiting
  std::string Describe() const;
};

class Outbox {
 public:
  // Makes the folder if need be and checks that a file can be written in it. An error means
  // there is no outbox: the caller reports it once and goes on without one. `run_id` tells this
  // run's claims apart (letters and digits; RandomHex serves).
  static platform::Result<Outbox> Open(std::string dir, std::string run_id, Log log);

  const std::string& dir() const { return dir_; }

  // Writes `entry` under a new name made of its time: to a temporary file first, flushed to
  // stable storage, then renamed, so that no reader ever sees a part of it. Gives the name.
  platform::Result<std::string> Keep(const Entry& entry) const;

  // The names of the entries waiting, oldest first; claimed ones are not among them.
  platform::Result<std::vector<std::string>> List() const;

  // Claims the oldest entry that no live run holds: one waiting, or one whose claim was
  // abandoned. An entry that cannot be read is set aside in bad/ with a log line, and the next
  // one is tried. Nothing when none is left.
  // Only entries that `wanted` accepts are claimed; the others are left as they were, untried.
  platform::Result<std::optional<Claimed>> ClaimNext(
      Clock::time_point now, const std::function<bool(const Entry&)>& wanted = {}) const;

  // Sent, or refused for good: the entry goes.
  platform::Result<void> Done(const Claimed& claimed) const;

  // To be tried again by a later run: back under its name, with one try more. The count and
  // the name change in two atomic steps, so that a run killed in between leaves one claimed
  // entry, never two.
  platform::Result<void> PutBack(const Claimed& claimed) const;

  // Enforces the bounds on the waiting entries: none tried kMaxTries times or more, none older
  // than kMaxAge, at most kMaxEntries (the oldest go). Gives what was dropped. Entries that
  // cannot be read are set aside, and temporary files abandoned by a killed run removed, each
  // with a log line. Entries held by other runs are left alone.
  platform::Result<std::vector<Dropped>> Prune(Clock::time_point now) const;

 private:
  Outbox(std::string dir, std::string run_id, Log log)
      : dir_(std::move(dir)), run_id_(std::move(run_id)), log_(std::move(log)) {}

  std::string PathOf(const std::string& name) const;
  platform::Result<std::string> WriteTemporary(const std::string& text) const;
  // Takes `current` (an entry or an abandoned claim of the entry `name`) for this run; nothing
  // when another run was first.
  platform::Result<std::optional<std::string>> Take(const std::string& current,
                                                    const std::string& name,
                                                    Clock::time_point now) const;
  // Reads a held entry; sets it aside when it cannot be read.
  std::optional<Entry> Read(const std::string& path, const std::string& name,
                            std::uint64_t size) const;
  void SetAside(const std::string& path, const std::string& name, const std::string& why) const;
  void Say(const std::string& line) const;

  std::string dir_;
  std::string run_id_;
  Log log_;
};

}  // namespace outbox
