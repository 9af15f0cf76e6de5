// Recursive copy of a folder tree into a new folder, with a caller's filter on files.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace copy {

// Answers true for a file that is to be copied; given the file's full source path.
using FilterFunc = std::function<bool(const std::string& path)>;

// Copies the tree at `src` into the new folder `dst`:
//   - "source is not a directory" when `src` is not a folder; links in `src` itself are followed;
//   - "destination already exists" when anything is at `dst`;
//   - `dst` is made with any missing parents; each folder below it is made one level only, so
//     a copy whose `dst` vanished under it fails (not_exist) and never makes it again;
//   - folders are always descended into; the filter is asked about regular files only;
//   - symbolic links, junctions, FIFOs, sockets and devices are skipped;
//   - every entry is opened through its opened folder, as itself (a link is never followed) and
//     without waiting, and is taken for what it is when opened: one that has become a link, a
//     FIFO or anything else it was not when its folder was listed is skipped as well; the files
//     and folders of the copy are likewise made through its opened folders;
//   - each file is flushed to stable storage, and each folder of the copy once its entries are
//     all made;
//   - entries go in byte order of names, and the first error ends the whole copy.
platform::Result<void> CopyDir(const std::string& src, const std::string& dst,
                               const FilterFunc& filter);

// Copies one file's bytes and permission bits, creating or truncating `dst`, and flushes it to
// stable storage. A failed close of `dst` replaces any earlier error.
platform::Result<void> CopyFile(const std::string& src, const std::string& dst);

}  // namespace copy
