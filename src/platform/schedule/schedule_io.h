// What the schedulers' code shares on every system: files written whole, and a scheduler's
// command run without a shell, with its answer read back.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::schedule {

// Writes `data` to `path` whole: to a temporary name beside it, flushed, then renamed over.
Result<void> WriteWhole(const std::string& path, const std::string& data);

// Removes what a WriteWhole of a file named `name` in `folder` left when it was killed before
// its rename: "<name>.tmp-<hex>". Nothing is said of what cannot be removed.
void RemoveLeftovers(const std::string& folder, const std::string& name);

// The text of the file at `path`; "" when there is none.
Result<std::string> ReadIfAny(const std::string& path);

// A scheduler's command, found on the search path.
class Command {
 public:
  // Nothing usable (ErrorKind::not_started) when `name` is on no folder of PATH.
  static Result<Command> Find(const std::string& name);

  // Runs it with `args`; its standard output when it exits with 0. Otherwise the error names
  // the command and the arguments, the exit status and the first line of what it said:
  //   crontab -l: exit status 1: no crontab for jdoe
  // Its output passes through files in `scratch`, a folder the caller owns.
  Result<std::string> Run(const std::vector<std::string>& args, const std::string& scratch) const;

  const std::string& path() const { return path_; }

 private:
  Command(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  std::string name_;
  std::string path_;
};

// A private folder (random name) made in `parent`, removed with what is in it afterwards.
class Scratch {
 public:
  static Result<Scratch> Make(const std::string& parent);
  Scratch(Scratch&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  const std::string& path() const { return path_; }

 private:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace platform::schedule
