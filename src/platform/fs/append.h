// Appending to a file that several processes write at once, such as a log: each append is one
// write at the end of the file, so that the lines of processes writing together never mix; and
// a file grown past its bound is renamed aside by one of them only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::fs {

// Appends `data` to the file at `path` in one write at its end (O_APPEND; FILE_APPEND_DATA on
// Windows), creating the file with permission bits 0600 when it is missing; its folder must
// exist. Returns the size of the file after the write. Never waits to open: a FIFO, a socket or a
// pipe at `path` is "open <path>: not a regular file"; a character device (/dev/null) is written
// to as a file.
Result<std::uint64_t> AppendToFile(const std::string& path, std::string_view data);

// Whether AppendToFile could write to the file at `path` that already exists: opens it for
// appending as AppendToFile does, writes nothing and never creates it. A missing file is
// ErrorKind::not_exist; a folder, a FIFO or a socket is refused as AppendToFile refuses them.
Result<void> CheckAppendable(const std::string& path);

// Renames the file at `path` to `to`, replacing a file there, when it holds at least `bound`
// bytes. The size is read and the file renamed under an exclusive FileLock on the file
// `lock_path` (created when missing): of processes that find the file too large at once, one
// renames it and the others find the new, smaller one. Never waits for the lock. Returns true when
// it renamed; false when the file is under the bound or missing, or another process holds the lock
// (that one renames it).
Result<bool> RenameWhenLarge(const std::string& path, const std::string& to, std::uint64_t bound,
                             const std::string& lock_path);

}  // namespace platform::fs
