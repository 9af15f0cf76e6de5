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
};

// Which of the configured webhooks a message is for. The URL itself is never kept: it holds a
// secret, and a later run takes it from its own settings.
enum class Webhook { default_webhook, automation };

struct Entry {
  EntryKind kind = EntryKind::message;
  Clock::time_point made{};  // kept to the millisecond
  int tries = 0;             // how often sending it has failed
  std::string crash_name;    // the crash folder's name, for log lines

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

  // The last failed try, if any, and why it failed: written as one line, with any URL in it
  // replaced by "<url>".
  std::optional<Clock::time_point> last_try;
  std::string last_error;
};

// When an entry may be tried again: an entry that failed waits 1 min x 2^(tries - 1), at most
// 6 h, from its last try; one never tried (no tries, or no last try) is due at once.
//   tries 1 => 1 min, 2 => 2 min, 3 => 4 min, ..., 10 and more => 6 h
std::chrono::minutes Backoff(int tries);
// The time from which the entry is due; the time it was made when it is due at once.
Clock::time_point NextTry(const Entry& entry);
// Whether the entry may be tried at `now`. The wait counts as the distance between `now` and
// the last try, so that a last try stamped by a clock that was ahead blocks the entry for no
// longer than its wait.
bool Due(const Entry& entry, Clock::time_point now);

// The file's text (format version 2). A first line with the format's name and version, then one
// field after another, each as its name, a blank, its length in bytes and a line break, then
// exactly that many bytes and a line break; then "end". The lengths let any bytes through, and a
// file cut short lacks its end:
//   crashreport-outbox 2
//   kind 7
//   message
//   made 20
//   20240501T102030.456Z
//   tries 1
//   0
//   crash 22
//   Crash-Windows-1F2E3D4C
//   webhook 7
//   default
//   body 13
//   {"text":"hi"}
//   end
// A filing has "source", "destination" and "user" instead, and "webhook" and "body" too when it
// carries its message (format 2 only). Either kind
// may end with "last-try" (a stamp) and "last-error" (one line). Version 1, without those three
// fields, is still read (its filings with an empty user).
std::string EncodeEntry(const Entry& entry);

// The entry in `text`; an error saying what is wrong for anything but a whole, well-formed
// entry of version 1 or 2: "cut short in field \"body\"", "format version 3 is newer than 2", ...
platform::Result<Entry> DecodeEntry(std::string_view text);

// UTC to the millisecond, in ISO 8601's basic form, so that names sort by time:
//   2024-05-01 10:20:30.456 UTC => "20240501T102030.456Z"
std::string FormatStamp(Clock::time_point when);
// The reverse, for the years 1900 to 2200; nothing for anything that FormatStamp does not
// write.
std::optional<Clock::time_point> ParseStamp(std::string_view text);

}  // namespace outbox
