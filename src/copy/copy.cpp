// Recursive copy of a folder tree into a new folder. It knows nothing of what it copies: the
// caller's filter decides which files are taken.
#include "copy/copy.h"

#include <optional>

#include "platform/fs/fs.h"
#include "platform/path.h"

namespace copy {

namespace fs = platform::fs;
namespace path = platform::path;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

// New folders take the source folder's bits, but their owner may always write into them: a
// read-only crash folder would otherwise give a copy folder that its own files cannot enter.
constexpr std::uint32_t kOwnerAll = 0700;

enum class Flush { now, with_folder };

// Copies what is left of `in` into `out`, flushes it (or leaves that to the copy's last step,
// Dir::SyncAll), gives it `in`'s permission bits, and closes `out`. A failed close can lose
// written data, so it outranks anything seen before.
Result<void> CopyContent(fs::File& in, fs::File& out, Flush flush) {
  Result<void> result = out.CopyFrom(in);
  if (result) result = flush == Flush::now ? out.Sync() : out.SyncOrDefer();
  if (result) {
    Result<fs::FileInfo> info = in.Stat();
    result = info ? out.Chmod(info->mode) : Result<void>(info.error());
  }
  if (Result<void> closed = out.Close(); !closed) result = std::move(closed);
  in.Close();  // nothing was written through it: its close cannot lose anything
  return result;
}

// Copies the entries of the folder `from` into the new, empty folder `to`, then flushes `to` (or
// defers that to the copy's last step), so that every folder of the copy holds its entries on the
// disk before the copy is published.
// Each entry is opened through its folder, as itself and without waiting, and what it is when
// opened decides: an entry that has become a link, a FIFO or anything else it was not when
// listed is skipped, as links are.
Result<void> CopyEntries(const fs::Dir& from, const fs::Dir& to, const FilterFunc& filter) {
  Result<std::vector<fs::Dir::Listed>> entries = from.List();
  if (!entries) return entries.error();

  for (const fs::Dir::Listed& entry : *entries) {
    switch (entry.type) {
      case fs::FileType::directory: {
        // Folders are always descended into; the filter only judges files.
        Result<std::optional<fs::Dir>> source = from.OpenFolder(entry.name);
        if (!source) return source.error();
        if (!*source) break;
        Result<fs::FileInfo> info = (*source)->Stat();
        if (!info) return info.error();
        Result<fs::Dir> copy = to.MakeFolder(entry.name, info->mode | kOwnerAll);
        if (!copy) return copy.error();
        if (Result<void> err = CopyEntries(**source, *copy, filter); !err) return err;
        break;
      }
      case fs::FileType::regular: {
        if (filter && !filter(path::Join({from.path(), entry.name}))) break;
        Result<std::optional<fs::File>> in = from.OpenFile(entry.name);
        if (!in) return in.error();
        if (!*in) break;
        Result<fs::File> out = to.MakeFile(entry.name, 0666);
        if (!out) return out.error();  // `in` closes itself
        if (Result<void> err = CopyContent(**in, *out, Flush::with_folder); !err) return err;
        break;
      }
      case fs::FileType::symlink:
      case fs::FileType::other:
        // Links may point anywhere; FIFOs, sockets and devices would block or never end.
        break;
    }
  }
  return to.SyncOrDefer();
}

Result<void> CopyTree(const std::string& from, const std::string& to, const FilterFunc& filter) {
  platform::Result<fs::FileInfo> source = fs::Stat(from);
  if (!source) return source.error();
  if (source->type != fs::FileType::directory) return Error{"source is not a directory"};

  // Anything at all at `to`, a dangling link included, is left alone.
  platform::Result<fs::FileInfo> existing = fs::Lstat(to);
  if (existing) return Error{"destination already exists"};
  if (existing.error().kind != ErrorKind::not_exist) return existing.error();

  // The source is opened as the caller named it, links on the way followed.
  Result<fs::Dir> source_dir = fs::Dir::Open(from, fs::Dir::Follow::yes);
  if (!source_dir) return source_dir.error();
  Result<fs::FileInfo> opened = source_dir->Stat();
  if (!opened) return opened.error();
  const std::uint32_t mode = opened->mode | kOwnerAll;
  // The destination's missing parents are made; the destination itself is made here, one level,
  // so that a folder made by anyone else meanwhile is never copied into.
  if (const std::string parent = path::Dir(to); parent != to) {
    if (Result<void> made = fs::MkdirAll(parent, mode); !made) return made;
  }
  if (Result<void> made = fs::Mkdir(to, mode); !made) {
    if (made.error().kind == ErrorKind::exists) return Error{"destination already exists"};
    return made;
  }
  Result<fs::Dir> copy = fs::Dir::Open(to, fs::Dir::Follow::no);
  if (!copy) return copy.error();
  if (Result<void> copied = CopyEntries(*source_dir, *copy, filter); !copied) return copied;
  return copy->SyncAll();
}

}  // namespace

Result<void> CopyDir(const std::string& src, const std::string& dst, const FilterFunc& filter) {
  Result<void> copied = CopyTree(path::Clean(src), path::Clean(dst), filter);
  // Something met at a name inside the new folder was put there by someone else during the copy:
  // no copy made earlier, so never an error of that kind.
  if (!copied && copied.error().kind == ErrorKind::exists) return Error{copied.error().text};
  return copied;
}

Result<void> CopyFile(const std::string& src, const std::string& dst) {
  platform::Result<fs::File> in = fs::File::Open(src, fs::File::Mode::read);
  if (!in) return in.error();
  platform::Result<fs::File> out = fs::File::Open(dst, fs::File::Mode::create_read_write, 0666);
  if (!out) return out.error();  // `in` closes itself
  return CopyContent(*in, *out, Flush::now);
}

}  // namespace copy
