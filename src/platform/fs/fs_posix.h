// What the POSIX file system does beyond the shared interface, declared for its tests.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::fs {

// Rename's way on a file system that cannot refuse to replace (no RENAME_NOREPLACE): the same
// results, "destination already exists" for anything at `to`, by other means.
Result<void> RenameWithoutNoReplace(const std::string& from, const std::string& to);

}  // namespace platform::fs
