// For the platforms' RemoveAll, which goes on past what it cannot remove: the first failure and
// how many more, as one error.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"

namespace platform::fs {

class Failures {
 public:
  void Add(Error error) {
    if (first_) {
      ++more_;
    } else {
      first_ = std::move(error);
    }
  }

  // Success when nothing failed; else the first error: "remove /x/a: permission denied
  // (and 2 more)".
  Result<void> Take() {
    if (!first_) return {};
    if (more_ > 0) first_->text += " (and " + std::to_string(more_) + " more)";
    return *std::move(first_);
  }

 private:
  std::optional<Error> first_;
  int more_ = 0;
};

}  // namespace platform::fs
