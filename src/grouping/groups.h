// Crashes grouped by signature on the share, so that a storm of one bug over many machines is a
// few messages rather than one per crash. Machines agree through the share alone: its exclusive
// operations (a rename that never replaces) decide who leads a window and who claims a record,
// and its clock (the modification time of a file just written there) decides when a window is
// over, whatever each machine's own clock says.
//
// A signature's folder, <root>/.groups/<signature>/, holds:
//   w00000003.lead                 window 3: its length, the webhook's hash, the top frame and,
//                                  for a window that opens with a full message, that message;
//                                  made by an exclusive rename, so one run leads each window
//   w00000003.start                written just after the lead: its modification time is the
//                                  window's start, in the share's time
//   w00000003.full                 the lead's full message, still to be posted (a record of the
//                                  lead's crash); it goes once that message is posted
//   w00000003.r-<run id>           a counted crash's record (at most kMaxRecordBytes)
//   <record>.c-<run id>            a record claimed by the run that posts it, under the lease
//   lease-<run id>                 of that run: its modification time starts the lease
//   w00000003.lock-<k>             held by the one run that claims window 3's records to post
//                                  them (its run id inside); made by an exclusive rename, and
//                                  taken over by making lock-<k+1> once its holder's lease is over
//   <16 hex>.tmp                   being written, or the probe that reads the share's time
// The lead of the newest window is also the signature's history: the window's number, start and
// length decide how long the next one is.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace crashreport::grouping {

using Clock = std::chrono::system_clock;

// The folder under the repository root; no crash or user folder takes its name.
inline constexpr char kGroupsFolder[] = ".groups";
// No window lasts longer, by the share's time from its start.
inline constexpr std::chrono::hours kLongestWindow{6};
// A run's claims are its own for this long after its lease began; then another run takes them.
inline constexpr std::chrono::minutes kLease{10};
// A signature's folder with no open window and no records for this long is removed.
inline constexpr std::chrono::hours kIdleFolder{24 * 14};
// The largest record written or read.
inline constexpr std::size_t kMaxRecordBytes = 4096;

// One crash as a roll-up counts it: who, where, which build, the link to its copy. Written whole
// and read defensively: every field is text from another machine.
struct Record {
  std::string user;
  std::string host;
  std::string build;
  std::string link;
  std::string crash;         // the crash folder's name
  Clock::time_point when{};  // the share's time when it was written (its file's modification)
};

// The record's file text; fields are cut (on a character boundary) so that the whole fits in
// kMaxRecordBytes.
std::string EncodeRecord(const Record& record);
// The record in `text`; an error for anything that EncodeRecord would not write.
platform::Result<Record> DecodeRecord(std::string_view text);

// A window's lead.
struct Lead {
  long window = 0;
  std::chrono::seconds length{0};
  std::string webhook_hash;  // Hex16(Fnv1a64(URL)) of the webhook the signature was made for
  std::string top_frame;
  std::string message;  // the full message's body; empty for a window that opens without one
};
std::string EncodeLead(const Lead& lead);
platform::Result<Lead> DecodeLead(std::string_view text);

// A window as read from the share.
struct Window {
  Lead lead;
  Clock::time_point start{};
  // Its end by the share's time: the start and its length, never past kLongestWindow.
  Clock::time_point End() const;
  // Open at the share's time `now`: started, not ended. A lead dated ahead of `now` by more
  // than kLongestWindow is stale: never open, and replaced by the next window.
  bool OpenAt(Clock::time_point now) const;
  bool StaleAt(Clock::time_point now) const;
};

// The name of window `n`'s files: WindowName(3) => "w00000003".
std::string WindowName(long n);

// What a crash run became in its signature's group.
struct Joined {
  enum class Role {
    lead,     // it opened a window with a full message: it posts that message now
    counted,  // its crash is counted in the window's roll-up
  };
  Role role = Role::counted;
  long window = 0;
  std::string record;  // the name of its record ("w00000003.full" for the lead)
  // How long until the window is over, by the share's time when the run joined.
  std::chrono::seconds until_over{0};
};

// A roll-up made of the records a run claimed.
struct RollUp {
  Lead lead;
  std::vector<Record> records;      // the counted crashes, oldest first
  bool with_full = false;           // the lead's full message was among them: it goes in full
  std::vector<std::string> claims;  // the claimed files' names
  std::string lock;  // the window's lock held while the roll-up is posted; empty for one record
};

// A signature's folder on the share, opened by a run.
class Group {
 public:
  // Opens <root>/.groups/<signature>, making both folders if need be. Both must be real
  // folders, not links (ErrorKind::unsafe otherwise).
  static platform::Result<Group> Open(const std::string& root, const std::string& signature,
                                      std::string run_id);

  const std::string& dir() const { return dir_; }
  const std::string& signature() const { return signature_; }

  // The share's time now: a probe file written and closed here, its modification time read,
  // then removed.
  platform::Result<Clock::time_point> Now() const;

  // The newest window, if any.
  platform::Result<std::optional<Window>> Newest() const;
  // Window `n`, if its lead is there.
  platform::Result<std::optional<Window>> Read(long n) const;

  // Joins a crash run to the group: counted in the open window, or the lead of a new one. A
  // new window lasts `base` when the signature has had no crash for `base` since the last window
  // ended (or has none), and then opens with `lead.message`, posted in full by this run; else
  // twice the last window, at most kLongestWindow, with no full message: this crash is counted.
  // `lead` gives the webhook's hash, the top frame and the message; `own` this crash's record.
  platform::Result<Joined> Join(std::chrono::seconds base, Lead lead, const Record& own) const;

  // Whether `record` (a name Join gave) is still there, waiting or claimed: false once it was
  // posted (in full or in a roll-up).
  platform::Result<bool> Holds(const std::string& record) const;

  // Claims for posting the records of window `n` that no live run holds: waiting ones, and those
  // of a run whose lease is over by the share's time (taken over). The window's lock is taken
  // first and held until Posted or Unclaim: one run at a time claims a window. With `only`, just
  // that record (the lead's full message, posted at once), with no lock: its rename alone is
  // exclusive. Nothing claimed (the lock held by a live run, or nothing there): an empty RollUp.
  platform::Result<RollUp> Claim(long n, const std::optional<std::string>& only = {}) const;
  // The roll-up was posted: its claimed records go, then the lock and the lease.
  platform::Result<void> Posted(const RollUp& rollup) const;
  // The roll-up was not posted: its claimed records go back, for a later try; then the lock and
  // the lease go.
  platform::Result<void> Unclaim(const RollUp& rollup) const;

 private:
  friend platform::Result<std::vector<struct GroupSummary>> Survey(const std::string& root,
                                                                   std::vector<std::string>&);
  Group(std::string dir, std::string signature, std::string run_id);
  // Whether a file must reach stable storage before it is named: a record or a lead must, since
  // a run then gives its message up for it; a stamp or a lease, whose time alone is read, need
  // not (a stamp that is lost leaves the lead's own time, a lease that is lost ends sooner).
  enum class Flush { yes, no };
  platform::Result<void> WriteWhole(const std::string& name, const std::string& text,
                                    Flush flush = Flush::yes) const;
  // Takes window `n`'s lock, given the names in a listing of the folder and the share's time
  // now: the name of the lock made, or nothing when a live run holds it.
  platform::Result<std::optional<std::string>> TakeLock(long n,
                                                        const std::vector<std::string>& names,
                                                        Clock::time_point now) const;
  // Whether the run named in the lock `name` still holds it: its lease is not over at `now`.
  bool LockLive(const std::string& name, Clock::time_point now) const;
  // Lets the lock of `rollup` go, then this run's lease.
  void Release(const RollUp& rollup) const;

  std::string dir_;
  std::string signature_;
  std::string run_id_;
};

// The webhook's hash as a lead keeps it: Hex16(Fnv1a64(url)).
std::string WebhookHash(std::string_view url);

// ---- Listing (every signature on the share) ----

struct GroupSummary {
  std::string signature;
  std::string top_frame;
  std::optional<Window> newest;
  bool open = false;                             // the newest window is open at the share's time
  std::size_t waiting = 0;                       // records not yet posted (claimed ones included)
  std::vector<std::string> machines;             // of those records, each once
  std::vector<std::string> builds;               // likewise
  std::optional<Clock::time_point> first, last;  // of those records
  std::string problem;  // why the folder could not be read; empty when it could
};

// Every signature's folder under <root>/.groups that has a window open or records waiting,
// by signature; `removed` gets the folders removed as idle (kIdleFolder).
platform::Result<std::vector<GroupSummary>> Survey(const std::string& root,
                                                   std::vector<std::string>& removed);

}  // namespace crashreport::grouping
