// The message: the chat message's JSON body.
#pragma once

#include <string>
#include <string_view>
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

}  // namespace crashreport
