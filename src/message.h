// The message: the chat message's JSON body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "platform/error.h"

namespace crashreport {

struct Message {
  std::string Title;  // unused by the body
  std::string User;
  std::string Host;
  std::string Callstack;
  std::string BuildVersion;
  std::string Url;
  // Lines about the crash that are not part of its call stack ("The diagnostics tool failed:
  // exit status 3"), each shown on a line of its own after the call stack.
  std::vector<std::string> Notes = {};
};

// The address of the message's link, safe inside Slack's <address|label>: the blank, '%', '|',
// '<', '>' and '&' percent-encoded, every other character as it is.
//   "file:/srv/repo/jdoe/A b|<c>&100%" => "file:/srv/repo/jdoe/A%20b%7C%3Cc%3E%26100%25"
std::string LinkAddress(std::string_view address);

// The JSON body of the chat message. With no call stack (none, or only blanks and line breaks),
// the text says "No call stack was found." where the call stack's code block would be. An error is
// fatal to the run.
platform::Result<std::string> build_json(const Message& msg);

// `body`, made by build_json, with `note` added after its notes, as if it had been one of the
// Message's Notes; for a body kept before the note was known.
std::string AddNote(std::string_view body, std::string_view note);

// A roll-up: the crashes of one call stack counted in a window, posted as one message.
struct RollUpMessage {
  std::size_t more = 0;             // the crashes counted
  std::size_t machines = 0;         // on how many machines
  std::string span;                 // when, in UTC: "14:02–14:12 UTC"
  std::vector<std::string> builds;  // distinct build versions, at most 5 shown
  std::string top_frame;            // as the report wrote it
  std::vector<std::string> users;   // distinct users, at most 10 shown
  // Links to the copies, each with its label (the crash folder's name); at most 10 shown, and
  // the count of the rest.
  std::vector<std::pair<std::string, std::string>> links;
};

// The roll-up's first line, as plain text:
//   "37 more crashes with this call stack on 21 machines, 14:02–14:12 UTC, builds 4711, 4712"
//   "1 more crash with this call stack on 1 machine, 14:02 UTC"
std::string RollUpLine(const RollUpMessage& rollup);

// The JSON body of a roll-up posted on its own: its first line, then the top frame, the users and
// the links, each value escaped for its place.
std::string BuildRollUpJson(const RollUpMessage& rollup);

// `body`, made by build_json, with the roll-up's lines added after its notes: the full message
// of a window's lead, posted late, with the count of the crashes after it.
std::string AddRollUp(std::string_view body, const RollUpMessage& rollup);

}  // namespace crashreport
