// The message: the chat message's JSON body.
#pragma once

#include <string>
#include "platform/error.h"

namespace crashreport {

struct Message {
  std::string Title;  // unused by the body
  std::string User;
  std::string Host;
  std::string Callstack;
  std::string BuildVersion;
  std::string Url;
};

// The JSON body of the chat message. An error is fatal to the run.
platform::Result<std::string> build_json(const Message& msg);

}  // namespace crashreport
