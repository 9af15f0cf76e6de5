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

  // A filing: the crash folder's absolute path, and where its copy goes.
  std::string source;
  std::string destination;
};

// The file's text. A first line with the format's name and version, then one field after
// another, each as its name, a blank, its length in bytes and a line break, then exactly that
// many bytes and a line break; then "end". The lengths let any bytes through, and a file cut
// short lacks its end:
//   crashreport-outbox 1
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
// A filing has "source" and "destination" instead of "webhook" and "body".
std::string EncodeEntry(const Entry& entry);

// The entry in `text`; an error saying what is wrong for anything but a whole, well-formed
// entry of this version: "cut short in field \"body\"", "format version 2 is newer than 1", ...
platform::Result<Entry> DecodeEntry(std::string_view text);

// UTC to the millisecond, in ISO 8601's basic form, so that names sort by time:
//   2024-05-01 10:20:30.456 UTC => "20240501T102030.456Z"
std::string FormatStamp(Clock::time_point when);
// The reverse, for the years 1900 to 2200; nothing for anything that FormatStamp does not
// write.
std::optional<Clock::time_point> ParseStamp(std::string_view text);

}  // namespace outbox
