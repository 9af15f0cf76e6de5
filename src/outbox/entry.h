// An outbox entry: something a run could not finish, kept for a later run, and its file format.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace outbox {

using Clock = std::chrono::system_clock;

enum class EntryKind {
  message,  // a message the webhook did not take
  filing,   // a copy of the crash folder that did not reach the repository
  // A roll-up due: this run's crash was counted (or led a window) in a group on the share, and
  // the group's roll-up must go out once the window is over, even if no other run sends it.
  rollup,
};

// Which of the configured webhooks a message is for. The URL itself is never kept: it holds a
// secret, and a later run takes it from its own settings.
enum class Webhook { default_webhook, automation };

struct Entry {
  EntryKind kind = EntryKind::message;
  Clock::time_point made{};  // kept to the millisecond
  int tries = 0;             // how often sending it has failed
  std::string crash_name;    // the crash folder's name, for log lines

  // How long it has been seen waiting, as of `seen` (see Waited), to the second; and the clock's
  // reading when that was last brought up to date: nothing for an entry that no pass has seen
  // yet, which counts from its last try, else from when it was made.
  std::chrono::seconds waited{0};
  std::optional<Clock::time_point> seen;

  // A message: the body exactly as built (any bytes), and for which webhook.
  Webhook webhook = Webhook::default_webhook;
  std::string body;

  // A filing: the crash folder's absolute path, where its copy was meant to go (for log lines
  // and listings; a later run works the destination out again), and the user name, as given,
  // that it was kept under (for an entry of format 1, which kept none, the name of its stored
  // destination's parent folder).
  std::string source;
  std::string destination;
  std::string user;
  // A filing that also carries the message that announces it (webhook and body above), to be
  // sent once the filing is done: one file holds a run's whole work, so that no run can leave
  // one without the other.
  bool with_message = false;

  // A roll-up due: the signature, the window and the name of this run's record in it (see
  // grouping/groups.h); the webhook above; and how long after it was made, seen waiting, it is
  // due (the window's end, as the share's time gave it then, and a little more).
  std::string signature;
  long window = 0;
  std::string record;
  std::chrono::seconds due_after{0};

  // The last failed try, if any: when, how long the entry had been seen waiting then (its
  // backoff counts from there), and why it failed, written as one line, with any URL in it
  // replaced by "<url>".
  std::optional<Clock::time_point> last_try;
  std::chrono::seconds waited_at_last_try{0};
  std::string last_error;
};

// ---- Time seen waiting ----
//
// An entry's age is the time it has been seen waiting: the sum, over the passes that saw it, of
// the time since the pass before, each step counted as at most kLongestStep and never below
// zero. A clock stepped ahead by a year adds 6 h, one stepped back adds nothing, and neither
// drops an entry nor holds it back for longer than its backoff. Passes 15 minutes apart count
// every minute:
//   seen 10:00, waited 2 h; a pass at 10:15 => 2 h 15 min; at 10:15 a year later => 8 h;
//   at 09:00 the day before => 2 h (and seen is now 09:00)
inline constexpr std::chrono::hours kLongestStep{6};

// The step that a pass at `now` counts for an entry last seen at `seen`.
//   (10:00, 10:15) => 15 min; (10:00, 10:00 a year later) => 6 h; (10:00, 09:00) => 0
std::chrono::seconds Step(Clock::time_point seen, Clock::time_point now);
// When the entry was last seen: `seen`; for an entry that no pass has seen yet (one of format 1
// or 2, or one just made), the later of its last try and its making.
Clock::time_point LastSeen(const Entry& entry);
// How long the entry has been seen waiting by a pass at `now`: `waited` and the step since.
std::chrono::seconds Waited(const Entry& entry, Clock::time_point now);
// Brings `waited` and `seen` up to a pass at `now`.
void See(Entry& entry, Clock::time_point now);
// Whether a pass at `now` should write down what it saw: the step is kRecordStep or more, or
// below zero (a clock that went back: until `seen` is moved back too, no pass would count
// anything). A shorter step is left to add up, so that a pass rewrites an entry at most once in
// kRecordStep; a clock step after such a pass loses at most that much of the count, never adds.
bool WorthRecording(const Entry& entry, Clock::time_point now);
inline constexpr std::chrono::hours kRecordStep{1};

// ---- Backoff ----

// How long an entry that failed waits before it is tried again: 1 min x 2^(tries - 1), at most
// 6 h; one never tried is due at once.
//   tries 1 => 1 min, 2 => 2 min, 3 => 4 min, ..., 10 and more => 6 h
std::chrono::minutes Backoff(int tries);
// How long the entry must still be seen waiting at `now` before it may be tried again: its
// backoff less the time seen waiting since its last try; zero when it is due. One never tried
// (no tries, or no last try) is due at once. A roll-up is, besides, not due before it has been
// seen waiting for its due_after.
std::chrono::seconds UntilDue(const Entry& entry, Clock::time_point now);
// Whether the entry may be tried at `now`: UntilDue is zero.
bool Due(const Entry& entry, Clock::time_point now);
// Notes a try that failed at `now` for `error`: one try more, its time, and the time seen waiting
// then, from which the next backoff counts.
void NoteFailedTry(Entry& entry, Clock::time_point now, std::string error);

// ---- The file ----

// The file's text (format version 4). A first line with the format's name and version, then one
// field after another, each as its name, a blank, its length in bytes and a line break, then
// exactly that many bytes and a line break; then "end". The lengths let any bytes through, and a
// file cut short lacks its end:
//   crashreport-outbox 3
//   kind 7
//   message
//   made 20
//   20240501T102030.456Z
//   tries 1
//   0
//   crash 22
//   Crash-Windows-1F2E3D4C
//   seen 20
//   20240501T102030.456Z
//   waited 1
//   0
//   webhook 7
//   default
//   body 13
//   {"text":"hi"}
//   end
// "seen" is LastSeen and "waited" the whole seconds seen waiting then. A roll-up (kind "rollup",
// from version 4) has "webhook", "signature", "window", "record" and "due-after" (seconds). A
// filing has "source", "destination" and "user" instead of "webhook" and "body", and those two as
// well when it carries its message. Either kind may end with "last-try" (a stamp) with
// "last-try-waited" (seconds, at most "waited"), then "last-error" (one line). Versions 1, 2 and 3
// are still read (3 is 4 without roll-ups): version 2 lacks "seen", "waited" and "last-try-waited";
// version 1 also lacks "user", "last-try" and "last-error", and its filings carry no message.
// An entry of either starts with nothing seen waiting, from LastSeen: the time before it cannot
// be told from a clock step, and an entry kept longer errs on the side of the crash.
std::string EncodeEntry(const Entry& entry);

// Whether DecodeEntry reads the body: a listing leaves it out, so that it holds no body.
enum class Body { read, leave_out };

// The entry in `text`; an error saying what is wrong for anything but a whole, well-formed
// entry of version 1 to 4: "cut short in field \"body\"", ... An entry of a newer version is
// ErrorKind::unsupported, "format version 5 is newer than 4": a newer client wrote it, and will
// send it.
platform::Result<Entry> DecodeEntry(std::string_view text, Body body = Body::read);

// UTC to the millisecond, in ISO 8601's basic form, so that names sort by time:
//   2024-05-01 10:20:30.456 UTC => "20240501T102030.456Z"
std::string FormatStamp(Clock::time_point when);
// The reverse, for the years 1900 to 2200; nothing for anything that FormatStamp does not
// write.
std::optional<Clock::time_point> ParseStamp(std::string_view text);

}  // namespace outbox
