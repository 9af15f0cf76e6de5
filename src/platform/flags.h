// The option parser.
//
// Syntax: -name or --name; a text option takes "=value" or the next argument, whatever it looks
// like; a boolean option takes "=value" only (1 t T TRUE true True / 0 f F FALSE false False).
// The last occurrence wins. Parsing ends at the first argument that does not begin with a dash,
// at a lone "-", or after "--" (which is consumed). -h and -help print the usage listing.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines an option; `target` receives the default now and the parsed value later.
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Bool(bool* target, std::string name, bool default_value, std::string usage);

  // Parses `args` (the program path and the crash folder already removed). On an error it
  // appends the error line and the usage listing to `diagnostics`, stops, and returns the error,
  // whose text is the error line without its line feed. -h/-help append the usage listing and
  // return the error "flag: help requested".
  Result<void> Parse(const std::vector<std::string>& args, std::string& diagnostics);

  // "Usage of <name>:\n" and one entry per option, in byte order of the names.
  std::string Usage() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Remaining() const { return remaining_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    std::string* text = nullptr;  // one of text and boolean is set
    bool* boolean = nullptr;
  };
  const Flag* Find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> remaining_;
};

}  // namespace platform
